// Math in the backslash forms, as a syntax extension of the Markdown parser:
// display math "\[ ... \]" as a block of its own (opened at the start of a
// line, closed by "\]" at the end of a line), and inline math "\( ... \)" or
// "\[ ... \]" inside text. They produce the same tree nodes as the dollar
// forms ("math" and "inlineMath").
//
// Inside the formula a backslash and the character after it are taken
// together, so "\\)" does not close "\(" early. An unclosed inline form is
// left to the usual character escape; an unclosed block runs to the end of
// its container, like an unclosed fence.

import type { Code, Construct, Effects, Extension, State, TokenizeContext } from "micromark-util-types";
import type { CompileContext, Extension as FromMarkdownExtension, Token } from "mdast-util-from-markdown";

declare module "micromark-util-types" {
  interface TokenTypeMap {
    backslashMathFlow: "backslashMathFlow";
    backslashMathFlowValue: "backslashMathFlowValue";
    backslashMathText: "backslashMathText";
    backslashMathMarker: "backslashMathMarker";
    backslashMathTextData: "backslashMathTextData";
  }
}

const BACKSLASH = 92;
const LEFT_PAREN = 40;
const RIGHT_PAREN = 41;
const LEFT_BRACKET = 91;
const RIGHT_BRACKET = 93;

const isEol = (code: Code) => code !== null && code < -2;
const isSpace = (code: Code) => code === -2 || code === -1 || code === 32;

// A line ending that is followed by a line of the same container.
const nonLazyContinuation: Construct = {
  partial: true,
  tokenize(effects, ok, nok) {
    const self = this;
    return (code: Code) => {
      if (code === null) return nok(code);
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return (next: Code) => (self.parser.lazy[self.now().line] ? nok(next) : ok(next));
    };
  },
};

// "\]" followed by nothing but white space up to the end of the line.
const flowClose: Construct = {
  partial: true,
  tokenize(effects, ok, nok) {
    const trailing = (code: Code): State | undefined => {
      if (code === null || isEol(code)) {
        effects.exit("backslashMathFlowValue");
        return ok(code);
      }
      if (isSpace(code)) {
        effects.consume(code);
        return trailing;
      }
      return nok(code);
    };
    return (code: Code) => {
      effects.consume(code); // "\"
      return (next: Code) => {
        if (next !== RIGHT_BRACKET) return nok(next);
        effects.consume(next);
        return trailing;
      };
    };
  },
};

function tokenizeFlow(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  let firstLine = true;

  const start = (code: Code): State | undefined => {
    if (code !== BACKSLASH) return nok(code);
    effects.enter("backslashMathFlow");
    effects.enter("backslashMathFlowValue");
    effects.consume(code);
    return open;
  };
  const open = (code: Code): State | undefined => {
    if (code !== LEFT_BRACKET) return nok(code);
    effects.consume(code);
    return inside;
  };
  // Within a line of the formula.
  const inside = (code: Code): State | undefined => {
    if (code === null) {
      effects.exit("backslashMathFlowValue");
      return after(code);
    }
    if (isEol(code)) {
      effects.exit("backslashMathFlowValue");
      firstLine = false;
      return effects.attempt(nonLazyContinuation, lineStart, after)(code);
    }
    if (code === BACKSLASH) return effects.attempt(flowClose, after, escaped)(code);
    effects.consume(code);
    return inside;
  };
  // A backslash that does not close the block takes the next character with
  // it. "\]" with more text after it on the opening line is inline math in
  // a paragraph instead.
  const escaped = (code: Code): State | undefined => {
    effects.consume(code);
    return (next: Code) => {
      if (next === RIGHT_BRACKET && firstLine) return nok(next);
      if (next === null || isEol(next)) return inside(next);
      effects.consume(next);
      return inside;
    };
  };
  const lineStart = (code: Code): State | undefined => {
    if (code === null) return after(code);
    if (isEol(code)) return effects.attempt(nonLazyContinuation, lineStart, after)(code);
    effects.enter("backslashMathFlowValue");
    return inside(code);
  };
  const after = (code: Code): State | undefined => {
    effects.exit("backslashMathFlow");
    return ok(code);
  };
  return start;
}

function tokenizeText(this: TokenizeContext, effects: Effects, ok: State, nok: State): State {
  let close = RIGHT_PAREN;
  let size = 0;

  const start = (code: Code): State | undefined => {
    if (code !== BACKSLASH) return nok(code);
    effects.enter("backslashMathText");
    effects.enter("backslashMathMarker");
    effects.consume(code);
    return open;
  };
  const open = (code: Code): State | undefined => {
    if (code !== LEFT_PAREN && code !== LEFT_BRACKET) return nok(code);
    close = code === LEFT_PAREN ? RIGHT_PAREN : RIGHT_BRACKET;
    effects.consume(code);
    effects.exit("backslashMathMarker");
    return between;
  };
  const between = (code: Code): State | undefined => {
    if (code === null) return nok(code);
    if (isEol(code)) {
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return between;
    }
    if (code === BACKSLASH) return effects.attempt(textClose, closed, escapedData)(code);
    effects.enter("backslashMathTextData");
    return data(code);
  };
  const data = (code: Code): State | undefined => {
    if (code === null || isEol(code) || code === BACKSLASH) {
      effects.exit("backslashMathTextData");
      return between(code);
    }
    effects.consume(code);
    size++;
    return data;
  };
  // A backslash that does not close the formula, with the character after it.
  const escapedData = (code: Code): State | undefined => {
    effects.enter("backslashMathTextData");
    effects.consume(code);
    size++;
    return (next: Code) => {
      if (next !== null && !isEol(next)) effects.consume(next);
      effects.exit("backslashMathTextData");
      return next !== null && !isEol(next) ? between : between(next);
    };
  };
  const closed = (code: Code): State | undefined => {
    if (size === 0) return nok(code);
    effects.exit("backslashMathText");
    return ok(code);
  };
  const textClose: Construct = {
    partial: true,
    tokenize(fx, okClose, nokClose) {
      return (code: Code) => {
        fx.enter("backslashMathMarker");
        fx.consume(code);
        return (next: Code) => {
          if (next !== close) return nokClose(next);
          fx.consume(next);
          fx.exit("backslashMathMarker");
          return okClose;
        };
      };
    },
  };
  return start;
}

const flowConstruct: Construct = { name: "backslashMathFlow", tokenize: tokenizeFlow, concrete: true };
const textConstruct: Construct = { name: "backslashMathText", tokenize: tokenizeText };

export const backslashMath: Extension = {
  flow: { [BACKSLASH]: flowConstruct },
  text: { [BACKSLASH]: textConstruct },
};

// Tree building: the formula is the source between the markers, trimmed.
function enterFlow(this: CompileContext, token: Token) {
  this.enter({ type: "math", meta: null, value: "" }, token);
}
function exitFlow(this: CompileContext, token: Token) {
  const node = this.stack[this.stack.length - 1];
  this.exit(token);
  if (node.type === "math") node.value = flowLines.join("\n").replace(/^\\\[/, "").replace(/\\\]\s*$/, "").trim();
  flowLines = [];
}
let flowLines: string[] = [];
function exitFlowValue(this: CompileContext, token: Token) {
  flowLines.push(this.sliceSerialize(token));
}
function enterText(this: CompileContext, token: Token) {
  this.enter({ type: "inlineMath", value: "" }, token);
}
function exitText(this: CompileContext, token: Token) {
  const node = this.stack[this.stack.length - 1];
  this.exit(token);
  if (node.type === "inlineMath") node.value = this.sliceSerialize(token).slice(2, -2).trim();
}

export const backslashMathFromMarkdown: FromMarkdownExtension = {
  enter: { backslashMathFlow: enterFlow, backslashMathText: enterText },
  exit: { backslashMathFlow: exitFlow, backslashMathFlowValue: exitFlowValue, backslashMathText: exitText },
};
