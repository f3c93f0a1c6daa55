// Test certificates for the loopback servers of the end-to-end tests, made with the openssl tool.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

/**
 * Makes a CA (ca.pem, ca.key) and a server certificate signed by it (server.pem, server.key) in
 * `dir`, valid for a day. `names` is the server certificate's subjectAltName list.
 */
export function makeCertificates(dir, { names = ["IP:127.0.0.1"], commonName = "127.0.0.1" } = {}) {
  writeFileSync(
    join(dir, "server.ext"),
    `subjectAltName=${names.join(",")}\nbasicConstraints=CA:FALSE\n`,
  );
  const openssl = (args) => execFileSync("openssl", args.split(" "), { cwd: dir, stdio: "pipe" });
  const ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  openssl(`req -x509 ${ec} -keyout ca.key -out ca.pem -days 1 -subj /CN=Velutone-Test-CA`);
  openssl(`req ${ec} -keyout server.key -out server.csr -subj /CN=${commonName}`);
  openssl(
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 " +
      "-extfile server.ext",
  );
  return { ca: join(dir, "ca.pem"), cert: join(dir, "server.pem"), key: join(dir, "server.key") };
}
