# The tests of a ctest run that passed only on a retry (`--repeat until-pass:N`), each with the
# output of its first failed run, read from the run's Testing/Temporary/LastTest.log (ctest writes
# every run of a test there, one section each, whole, in the order the runs ended). Source this
# file; `velutone_flakes DIR` prints nothing when no test needed a retry. It never fails: a
# missing log is said, not counted.
velutone_flakes() {
  local log=$1/Testing/Temporary/LastTest.log
  if [[ ! -f $log ]]; then
    echo "[flaky] $1: no ctest log at $log"
    return 0
  fi
  awk -v dir="$1" '
    # A section: "i/n Test: NAME", then "Output:" and a rule, the output, "<end of output>",
    # and later "Test Passed." or "Test Failed." (a timeout or a crash is a failure too).
    reading && /^<end of output>$/ { reading = 0; next }
    reading { text = text $0 "\n"; next }
    /^[0-9]+\/[0-9]+ Test: / { name = substr($0, index($0, " Test: ") + 7); next }
    /^Output:$/ && name != "" { reading = 1; text = ""; getline; next }
    /^Test (Passed|Failed)\.$/ && name != "" {
      if ($0 == "Test Failed.") {
        if (!(name in first_failure)) first_failure[name] = text
      } else if (name in first_failure && !(name in flaky)) {
        flaky[name] = 1
        order[++count] = name
      }
      name = ""
      next
    }
    END {
      for (i = 1; i <= count; ++i) {
        printf "[flaky] %s: %s failed, then passed on its retry. Its first run:\n", dir, order[i]
        printf "%s", first_failure[order[i]]
        printf "[flaky] end of %s\n", order[i]
      }
    }
  ' "$log" || echo "[flaky] $1: cannot read $log"
  return 0
}
