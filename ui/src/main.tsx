import { render } from "preact";
import { installRowRules } from "./widgets/rowSheet";
import { App } from "./App";

installRowRules();
render(<App />, document.getElementById("root")!);
