// The highlighter's core, in manual mode: it must never scan the page by
// itself (React owns the code elements). The mode has to be set on the
// global before the core module runs, hence the separate first import.
import "./prism_manual";
import Prism from "prismjs";

export default Prism;
