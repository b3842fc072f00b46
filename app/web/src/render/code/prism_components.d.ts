// Grammar files of the highlighter: scripts that extend the global Prism.languages.
declare module "prismjs/components/*";
