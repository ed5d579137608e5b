#!/usr/bin/python3
"""Finds the coroutine shapes that g++ 12 miscompiles, in the C++ sources
given (files or folders), and prints each with its place; the exit code is 1
when there is any.

g++ 12 builds the program users run. Inside a coroutine it mishandles:
- `co_await` inside a condition: in the parentheses of an if, while, for or
  switch (`if (co_await f())`, `for (; co_await more();)`), wherever the
  statement stands (after a label or a case, under an unbraced if or loop),
  and as an operand of !, &&, || or ?: at any depth (`while (!co_await
  f())`, `a && co_await f()`, `a && (co_await f())`, `ok &&
  static_cast<bool>(co_await f())`, `c ? co_await f() : x`). The awaited
  result is read from a slot the coroutine frame never filled (a crash in a
  step that ended in time);
- a temporary made with braces anywhere in the full expression of a
  `co_await`, before it or after it: `co_await send(Frame{...})`, `co_await
  f({a, b})`, `T{co_await f()}`, `join(Frame{a}, co_await f())`. The
  temporary is destroyed twice, or its bytes moved without its move
  constructor (a string then frees a pointer into the old copy);
- a lambda that captures values (not only references) written anywhere in
  the full expression of a `co_await`, whatever its head (`[s] { }`,
  `[x = v[0]]() noexcept { }`, `[s]<class T>(T t) { }`): its captures are
  destroyed twice as well.
The sound form names the value first, then awaits:
`auto ok = co_await f(); if (!ok) ...`, `Frame frame{...}; co_await
send(std::move(frame));`, `auto job = [...] {...}; co_await run(job);`.

The sources are read as tokens (comments, literals and preprocessor lines
set aside) with their brackets matched, so a shape is found however it is
spelled across lines. No compiler is needed: the check reads the sources
that hold a co_await, about half a second for the whole checkout, before any
build.

Usage: coroutine_shapes.py PATH...
       coroutine_shapes.py --self-test
"""
import os
import re
import sys

SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {v: k for k, v in OPENERS.items()}

WORD = re.compile(r"[A-Za-z_]\w*")
# One token, or what lies between tokens. A character or string literal may
# carry an encoding prefix (L'{', u8'{', u"x", LR"(x)") and a suffix ("x"sv);
# the quotes of a number (1'000) belong to it; a preprocessor line runs to
# the end of its last continued line. `>` always stands alone: `>>` closes
# two template argument lists as often as it shifts.
TOKEN = re.compile(r"""
    (?P<space>[ \t\r\f\v\n]+|\\\n)
  | (?P<comment>//[^\n]*|/\*.*?(?:\*/|\Z))
  | (?P<directive>\#(?:\\\r?\n|[^\n])*)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?(?:\)(?P=delim)"|\Z)\w*)
  | (?P<literal>(?:u8|[uUL])?(?:"(?:\\.|[^"\\\n])*"?|'(?:\\.|[^'\\\n])*'?)\w*)
  | (?P<number>\.?\d(?:[eEpP][+-]|'\w|[\w.])*)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<punct>\.\.\.|<<=|->\*|::|->|&&|\|\||==|!=|<=|>=|<<|\+\+|--|[-+*/%&|^]=|\.\*|.)
""", re.VERBOSE | re.DOTALL)
# Words after which an expression begins: a `[` after them opens a lambda,
# an `&` or `*` after them is unary.
EXPRESSION_WORDS = {"return", "co_return", "co_yield", "co_await", "case", "throw", "else", "do", "new",
                    "delete", "sizeof", "alignof", "typeid", "not", "and", "or"}
# Words after which a `{` opens a body or a block.
BODY_WORDS = {"else", "do", "try", "const", "volatile", "noexcept", "override", "final", "mutable"}
CONTROL_WORDS = {"if", "while", "for", "switch"}
CLASS_WORDS = {"class", "struct", "union", "namespace", "enum"}
# What may follow the `]` of a lambda's captures.
LAMBDA_FOLLOWERS = {"(", "{", "<", "mutable", "constexpr", "consteval", "static", "noexcept", "->", "requires"}


def tokens_of(text):
    """(text, offset) of every token: comments and preprocessor lines left
    out, each string or character literal one token."""
    return [(m.group(), m.start()) for m in TOKEN.finditer(text)
            if m.lastgroup not in ("space", "comment", "directive")]


class Source:
    """The tokens of one source with their brackets matched, and what each
    `(` and `{` is: a control statement's head, a block, a lambda's body or
    a braced initializer."""

    def __init__(self, text):
        toks = tokens_of(text)
        self.texts = [t for t, _ in toks]
        self.offsets = [at for _, at in toks]
        n = len(self.texts)
        self.match = [None] * n
        self.parent = [None] * n
        stack = []
        for k, t in enumerate(self.texts):
            self.parent[k] = stack[-1] if stack else None
            if t in OPENERS:
                stack.append(k)
            elif t in CLOSERS:
                # An unbalanced closer (two branches of an #if) closes the
                # nearest opener of its kind, or nothing.
                while stack and self.texts[stack[-1]] != CLOSERS[t]:
                    if not any(self.texts[s] == CLOSERS[t] for s in stack):
                        break
                    stack.pop()
                if stack and self.texts[stack[-1]] == CLOSERS[t]:
                    opener = stack.pop()
                    self.match[opener], self.match[k] = k, opener
                    self.parent[k] = self.parent[opener]
        # What each opener is, found when first asked. The lambdas are found
        # first: only a `(`'s kind is asked while they are.
        self.kinds = {}
        # The `{` of each lambda's body by the `[` of its captures, and back.
        self.body_of_lambda = {}
        for k, t in enumerate(self.texts):
            if t == "[":
                body = self.lambda_body(k)
                if body is not None:
                    self.body_of_lambda[k] = body
        self.lambda_of_body = {body: k for k, body in self.body_of_lambda.items()}

    def text(self, k):
        return self.texts[k] if 0 <= k < len(self.texts) else ""

    def end_of(self, k):
        """The index after the group opened at k (or after the token k)."""
        if self.texts[k] in OPENERS:
            m = self.match[k]
            return len(self.texts) if m is None else m + 1
        return k + 1

    def is_operand_end(self, k):
        """Whether token k can end an operand (so a `[` after it subscripts
        and an `&` after it is binary)."""
        t = self.text(k)
        if t in (")", "]") or re.match(r"\.?\d|\w*[\"']", t):
            return True
        return bool(WORD.fullmatch(t)) and t not in EXPRESSION_WORDS

    def lambda_body(self, k):
        """The index of the `{` of the lambda whose captures open at the `[`
        at k, or None when that `[` is no lambda's."""
        close = self.match[k]
        if close is None or self.text(k + 1) == "[" or self.text(k - 1) == "[" or self.subscripts(k):
            return None
        follower = self.text(close + 1)
        if follower not in LAMBDA_FOLLOWERS and not (follower == "[" and self.text(close + 2) == "["):
            return None
        j = close + 1
        while j < len(self.texts):
            t = self.texts[j]
            if t == "{":
                return j
            if t == ";" or t in CLOSERS:
                return None
            j = self.end_of(j)
        return None

    def subscripts(self, k):
        """Whether the `[` at k subscripts what stands before it, rather
        than opening a lambda's captures: not after a control statement's
        head (`if (a) [&] {...}();`) nor after a cast (`(void)[s] {...}`)."""
        prev = k - 1
        if self.text(prev) == ")" and self.match[prev] is not None:
            opener = self.match[prev]
            if self.kind(opener) == "control":
                return False
            inside = self.texts[opener + 1:prev]
            if inside and all(WORD.fullmatch(t) or t in ("::", "<", ">", "*", "&", "&&", ",") for t in inside):
                return False
        return self.is_operand_end(prev)

    def kind(self, k):
        """'control', 'paren', 'bracket', 'block', 'lambda' or 'init' for
        the opener at k."""
        if k not in self.kinds:
            self.kinds[k] = self._kind(k)
        return self.kinds[k]

    def _kind(self, k):
        t, prev = self.texts[k], self.text(k - 1)
        if t == "(":
            if prev in CONTROL_WORDS or (prev == "constexpr" and self.text(k - 2) == "if"):
                return "control"
            return "paren"
        if t == "[":
            return "bracket"
        if k in self.lambda_of_body:
            return "lambda"
        p = self.parent[k]
        if p is not None and self.kind(p) not in ("block", "lambda"):
            return "init"
        if k == 0 or prev in (")", "]", ";", "{", "}", ":") or prev in BODY_WORDS or prev[-1] in "\"'":
            return "block"
        if WORD.fullmatch(prev) or prev == ">":
            if prev not in EXPRESSION_WORDS and (self.after_class_head(k) or self.after_return_type(k)):
                return "block"
        return "init"

    def after_class_head(self, k):
        """Whether the `{` at k follows `struct X : Y`, `namespace a::b`,
        `enum class E : int` and the like."""
        j = k - 1
        while j >= 0:
            t = self.texts[j]
            if t in (";", "{", "}"):
                return False
            if t in CLASS_WORDS:
                return True
            j = self.match[j] - 1 if t in (")", "]") and self.match[j] is not None else j - 1
        return False

    def after_return_type(self, k):
        """Whether the `{` at k follows a trailing return type: `) ->
        asio::awaitable<void> {`, `] () mutable -> T {`."""
        j = k - 1
        while j >= 0:
            t = self.texts[j]
            if t == "->":
                before = self.text(j - 1)
                return before in (")", "]") or before in BODY_WORDS
            if t == ")" and self.match[j] is not None:
                j = self.match[j] - 1
            elif (WORD.fullmatch(t) and t not in EXPRESSION_WORDS) or t in ("::", "<", ">", ",", "*", "&", "&&", "..."):
                j -= 1
            else:
                return False
        return False

    def level(self, a, b):
        """The tokens from a to b at a's bracket depth, each inner group as
        its opener."""
        k = a
        while k < b:
            yield k
            k = self.end_of(k)

    def level_back(self, k, lo):
        """The tokens before k down to lo at k's depth, nearest first, each
        inner group as its opener."""
        k -= 1
        while k >= lo:
            if self.texts[k] in CLOSERS and self.match[k] is not None:
                k = self.match[k]
            yield k
            k -= 1

    def statement(self, unit, block):
        """(start, end) of the statement holding the token or group `unit`
        in the block opened at `block` (None: the file): from after the `;`
        or block before it, past any labels, `else`, `do` and the heads of
        control statements, to its `;`."""
        lo = 0 if block is None else block + 1
        hi = len(self.texts) if block is None or self.match[block] is None else self.match[block]
        start = lo
        for j in self.level_back(unit, lo):
            t = self.texts[j]
            if t == ";" or (t == "{" and self.kind(j) == "block"):
                start = self.end_of(j)
                break
        while start < unit:
            t, nxt = self.texts[start], self.text(start + 1)
            if t in ("else", "do", "try"):
                start += 1
            elif t in CONTROL_WORDS:
                start += 1
                while self.text(start) in ("constexpr", "!", "consteval"):
                    start += 1
                if self.text(start) == "(":
                    start = self.end_of(start)
            elif t == "case":
                colon = next((j for j in self.level(start, unit) if self.texts[j] == ":"), None)
                if colon is None:
                    break
                start = colon + 1
            elif nxt == ":" and WORD.fullmatch(t) and t not in EXPRESSION_WORDS:
                start += 2  # default: and goto labels
            else:
                break
        end = hi
        for j in self.level(self.end_of(unit), hi):
            if self.texts[j] == ";":
                end = j
                break
        return start, end

    def in_logical_operand(self, unit, lo, hi):
        """Whether the token or group `unit`, in the tokens lo..hi of one
        depth, is (part of) an operand of !, &&, || or ?:."""
        a, b = lo, hi
        for j in self.level_back(unit, lo):
            if self.texts[j] == ",":
                a = j + 1
                break
        for j in self.level(self.end_of(unit), hi):
            if self.texts[j] == ",":
                b = j
                break
        seen_assignment = "=" not in (self.texts[j] for j in self.level(a, b))
        for j in self.level(a, b):
            t = self.texts[j]
            if t == "=":
                seen_assignment = True
            elif t in ("||", "or", "?"):
                return True
            elif t in ("&&", "and") and seen_assignment and self.text(j + 1) not in (">", ",", ")", "]", "...", ";"):
                # `auto&& r = ...` and `static_cast<T&&>` name a reference.
                return True
        return self.negated(unit, a)

    def negated(self, unit, lo):
        """Whether a `!` applies to the unary expression that holds `unit`:
        `!co_await f()`, `!(...)`, `!f(...)`, `!static_cast<bool>(...)`."""
        j = unit - 1
        while j >= lo:
            t = self.texts[j]
            if t in ("!", "not"):
                return True
            if t in (")", "]") and self.match[j] is not None:
                j = self.match[j] - 1
            elif t == ">":
                j = self.template_open(j, lo)
                if j is None:
                    return False
                j -= 1
            elif t in ("::", ".", "->", "co_await") or (WORD.fullmatch(t) and t not in EXPRESSION_WORDS):
                j -= 1
            elif t in ("*", "&", "-", "+", "~", "++", "--") and not self.is_operand_end(j - 1):
                j -= 1
            else:
                return False
        return False

    def template_open(self, k, lo):
        """The `<` that opens the template arguments closed by the `>` at k,
        or None when that `>` compares."""
        depth = 0
        for j in self.level_back(k + 1, lo):
            t = self.texts[j]
            if t == ">":
                depth += 1
            elif t == "<":
                depth -= 1
                if depth == 0:
                    return j if WORD.fullmatch(self.text(j - 1)) else None
            elif t in (";", "{", "}", "&&", "||", "?", "="):
                return None
        return None

    def captures_values(self, k):
        """Whether the lambda whose captures open at k holds a value: `=`,
        `x`, `x = e`, `*this` (not `&`, `&x`, `this`)."""
        entry = []
        for j in self.level(k + 1, self.match[k]):
            if self.texts[j] == ",":
                if entry and entry[0] not in ("&", "this"):
                    return True
                entry = []
            else:
                entry.append(self.texts[j])
        return bool(entry) and entry[0] not in ("&", "this")

    def temporary_in(self, start, end):
        """What makes the statement start..end unsound around a co_await: a
        braced temporary or a lambda holding values; None when neither."""
        k = start
        while k < end:
            t = self.texts[k]
            if k in self.body_of_lambda:
                if self.captures_values(k):
                    return "a lambda holding captured values in a co_await's full expression"
                # Its body is its own: braces there are not the statement's.
                k = self.end_of(self.body_of_lambda[k])
                continue
            if t == "{" and self.kind(k) == "init":
                return "a braced temporary in a co_await's full expression"
            k += 1
        return None

    def findings(self):
        """(offset, what) for every miscompiled shape."""
        found = []
        for i, t in enumerate(self.texts):
            if t == "co_await":
                what = self.shape_at(i)
                if what:
                    found.append((self.offsets[i], what))
        return found

    def shape_at(self, i):
        # The groups around the co_await, innermost first, up to the block
        # or lambda body whose statement holds it.
        units = [i]
        block = self.parent[i]
        while block is not None and self.kind(block) not in ("block", "lambda"):
            units.append(block)
            block = self.parent[block]
        for g in units[1:]:
            if self.kind(g) == "control":
                return "co_await inside the condition of `%s`" % self.text(g - 1 if self.text(g - 1) != "constexpr" else g - 2)
        start, end = self.statement(units[-1], block)
        for unit, group in zip(units, units[1:] + [None]):
            lo, hi = (start, end) if group is None else (group + 1, self.match[group] or len(self.texts))
            if self.in_logical_operand(unit, lo, hi):
                return "co_await inside an operand of !, &&, || or ?:"
        if any(self.kind(g) == "init" for g in units[1:]):
            return "co_await inside a braced temporary"
        return self.temporary_in(start, end)


def findings_in(text):
    """(offset, what) for every miscompiled shape in C++ source text."""
    return Source(text).findings()


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    if "co_await" not in text:
        return []
    out = []
    lines = text.splitlines()
    for at, what in findings_in(text):
        line = text.count("\n", 0, at) + 1
        out.append("%s:%d: %s: %s" % (path, line, what, lines[line - 1].strip()))
    return out


def sources(paths):
    for p in paths:
        if os.path.isdir(p):
            for root, dirs, files in os.walk(p):
                dirs[:] = sorted(d for d in dirs if d not in ("node_modules", ".git") and not d.startswith("build"))
                for name in sorted(files):
                    if name.endswith(SUFFIXES):
                        yield os.path.join(root, name)
        else:
            yield p


SELF_TEST = [
    # (source, expected number of findings, why)
    # In a condition.
    ("void f() { if (!co_await g()) return; }", 1, "negated await in an if"),
    ("void f() { if (co_await g(x)) {} }", 1, "await in an if"),
    ("void f() { while (co_await g()) {} }", 1, "await in a while"),
    ("void f() { if (auto r = co_await g(); !r) {} }", 1, "await in an if's init statement is still inside the parentheses"),
    ("void f() { else if (co_await g()) {} }", 1, "else if"),
    ("void f() { for (; co_await more();) {} }", 1, "await in a for's condition"),
    ("void f() { for (auto n = co_await first(); n; ++n) {} }", 1, "await in a for's init statement, inside its parentheses"),
    ("void f() { do { step(); } while (!co_await more()); }", 1, "await in a do-while's condition"),
    ("void f() { switch (co_await kind()) {} }", 1, "await in a switch"),
    ("void f() { switch (k) { case K: if (co_await g()) {} } }", 1, "an if after a case label"),
    ("void f() { again: while (co_await g()) {} }", 1, "a while after a goto label"),
    ("void f() { if (a) if (co_await g()) {} }", 1, "an if under an unbraced if"),
    ("void f() { for (auto& p : ps) if (co_await g(p)) {} }", 1, "an if under an unbraced for"),
    ("void f() { if (T{co_await g()}.ok()) {} }", 1, "in a condition through a braced temporary"),
    ("void f() { if (c == L'{') {} if (co_await g()) {} }", 1, "after a wide character literal holding a brace"),
    ("void f() { if (c == u8'{') {} if (co_await g()) {} }", 1, "after a UTF-8 character literal holding a brace"),
    ("void f() {\n#define ASK(x) if (x) {\n if (co_await g()) {} }", 1, "after a preprocessor line holding a brace"),
    # An operand of !, &&, || or ?:.
    ("void f() { bool b = ok && co_await g(); }", 1, "right operand of &&"),
    ("void f() { auto b = co_await g() || x; }", 1, "left operand of ||"),
    ("void f() { auto v = c ? co_await g() : 0; }", 1, "operand of ?:"),
    ("void f() { auto v = c ? 0 : co_await g(); }", 1, "the else operand of ?:"),
    ("void f() { bool b = a && (co_await g()); }", 1, "an operand of && in parentheses"),
    ("void f() { bool b = !(co_await g()); }", 1, "a negated await in parentheses"),
    ("void f() { auto v = c ? (co_await g()) : 0; }", 1, "an operand of ?: in parentheses"),
    ("void f() { bool b = ok && static_cast<bool>(co_await g()); }", 1, "an operand of && through a cast"),
    ("void f() { bool b = !static_cast<bool>(co_await g()); }", 1, "a negated cast"),
    ("void f() { bool b = (bool)co_await g() || x; }", 1, "a C cast, left of ||"),
    ("void f() { bool b = a && check(co_await g()); }", 1, "an argument of a call on the right of &&"),
    ("void f() { co_return !co_await g(); }", 1, "negated in a co_return"),
    ("void f() { switch (k) { case K: x = c ? co_await g() : 0; } }", 1, "?: after a case label"),
    ("void f() { if (a) ok = b || co_await g(); }", 1, "|| under an unbraced if"),
    # A braced temporary or a lambda holding values in the full expression.
    ("void f() { co_await send(Frame{a, b}); }", 1, "aggregate temporary as an argument"),
    ("void f() { co_await send(std::move(x), Frame{}); }", 1, "empty braced temporary"),
    ("void f() { co_await send({1, x}); }", 1, "a braced list as an argument"),
    ("void f() { co_await g(x::y<z>{}); }", 1, "a braced template temporary"),
    ("void f() { auto r = co_await read_frame(s, {.refuse = true}); }", 1, "a designated braced list as an argument"),
    ("void f() { auto r = Result{co_await g()}; }", 1, "await inside a braced temporary"),
    ("void f() { join(Frame{a}, co_await g()); }", 1, "a braced temporary before the await"),
    ("void f() { auto n = Frame{a}.size() + co_await g(); }", 1, "a braced temporary before the await, outside any call"),
    ("void f() { co_await run(pool, [s] { work(s); }); }", 1, "a lambda capturing a value as an argument"),
    ("void f() { co_await run([x = std::move(y)]() mutable -> int { return x; }); }", 1, "an init capture with a return type"),
    ("void f() { co_await run([=] { work(); }); }", 1, "a lambda capturing everything by value"),
    ("void f() { co_await run([*this] { work(); }); }", 1, "a lambda holding a copy of the object"),
    ("void f() { join([s] { work(s); }, co_await g()); }", 1, "a lambda holding a value before the await"),
    ("void f() { co_await run([&] { work(); }, Frame{a}); }", 1, "a braced temporary after a lambda holding references"),
    ("void f() { co_await run([] { work(); }, [s] { work(s); }); }", 1, "a lambda holding a value after one holding nothing"),
    ("void f() { co_await run([s]() noexcept { work(s); }); }", 1, "a noexcept lambda holding a value"),
    ("void f() { co_await run([s](std::function<void(int)> cb) { cb(s); }); }", 1, "parentheses inside the parameters"),
    ("void f() { co_await run([s]<typename T>(T t) { work(s, t); }); }", 1, "a template lambda holding a value"),
    ("void f() { co_await run([x = v[0]] { work(x); }); }", 1, "an init capture with brackets"),
    ("void f() { co_await run([s]() -> std::vector<int> { return {s}; }); }", 1, "a lambda holding a value, returning a template"),
    ("void f() { co_await put(u'{', Frame{}); }", 1, "a braced temporary after a UTF-16 character literal"),
    ("void f() { auto n = (int)[s] { return s; }() + co_await g(); }", 1, "a lambda holding a value after a cast"),
    ("void f() { if (ready()) [s] { work(s); }(co_await g()); }", 1, "a lambda holding a value, called at once under an if"),
    # The sound forms, and what only looks like a shape.
    ("void f() { auto ok = co_await g(); if (!ok) return; }", 0, "the sound form"),
    ("void f() { Frame frame{a, b}; co_await send(std::move(frame)); }", 0, "named first"),
    ("void f() { auto job = [&] { work(); }; co_await run(job); }", 0, "lambda named first"),
    ("void f() { auto job = [s] { work(s); }; co_await run(job); }", 0, "a lambda holding a value, named first"),
    ("void f() { Frame frame{a}; join(std::move(frame), co_await g()); }", 0, "a frame built before it is sent"),
    ("void f() { for (;;) { auto more = co_await next(); if (!more) break; } }", 0, "a loop whose condition is named first"),
    ("void f() { switch (k) { case K: { auto ok = co_await g(); if (ok) {} } } }", 0, "named first after a case label"),
    ("void f() { again: ok = co_await g(); if (ok) goto again; }", 0, "named first after a goto label"),
    ("void f() { if (a) ok = co_await g(); else co_await h(); }", 0, "awaits as the statements of an unbraced if and else"),
    ("void f() { for (auto& p : ps) co_await g(p); }", 0, "an await as the statement of an unbraced for"),
    ("void f() { auto r = co_await g(); bool b = a && r; }", 0, "the result named before &&"),
    ("void f() { auto n = static_cast<int>(co_await g()); }", 0, "a cast alone"),
    ("void f() { auto v = (co_await g()); }", 0, "parentheses alone"),
    ("void f() { auto&& r = co_await g(); }", 0, "a reference bound to the result"),
    ("void f() { auto r = co_await g(static_cast<Frame&&>(f)); }", 0, "a cast to an rvalue reference"),
    ("void f() { bool v = co_await g(x != y); }", 0, "a comparison inside the call"),
    ("void f() { co_await run(pool, [&] { work(); }); }", 0, "a lambda holding only references"),
    ("void f() { co_await ask(app, [&, this](const std::string& id) -> Message { return M{id}; }); }", 0,
     "references and this only; the braces inside its body are its own"),
    ("void f() { co_await ask(app, [](const std::string& id) { return M{id}; }, limit); }", 0, "no capture"),
    ("void f() { co_await run([&]() noexcept { work(); }, std::move(frame)); }", 0, "a noexcept lambda holding references"),
    ("void f() { co_await run([&]<typename T>(T t) { work(t); }); }", 0, "a template lambda holding references"),
    ("void f() { co_await run([&x = v[0]] { work(x); }); }", 0, "a reference init capture"),
    ("void f() { co_await put(L'{'); co_await put(u8'}'); }", 0, "character literals holding braces"),
    ("void f() { co_await g(1'000, x); }", 0, "a digit separator"),
    ("void f() { co_return co_await g(a ? b : c); }", 0, "?: inside the call's parentheses"),
    ("void f() { if (x) { co_await g(); } }", 0, "an await inside the if's block, not its condition"),
    ("void f() { if (Frame{a}.ok()) co_await g(); }", 0, "a braced temporary in the condition, a separate full expression"),
    ("void f() { if (a) {} else if (Frame{a}.ok()) co_await g(); }", 0, "the same after an else"),
    ("void f() { switch (k) { case K: if (Frame{a}.ok()) co_await g(); } }", 0, "the same after a case label"),
    ("void f() { again: if (Frame{a}.ok()) co_await g(); }", 0, "the same after a goto label"),
    ("void f() { co_await run([this, &frame] { work(frame); }); }", 0, "a lambda holding this, a pointer, and a reference"),
    ("void f() { for (auto& p : ps) { co_await g(p); } }", 0, "an await in a loop body"),
    ("auto h = [&]() -> asio::awaitable<void> { co_await g(); };", 0, "a coroutine lambda's body"),
    ("auto h = [s]() -> asio::awaitable<void> { co_await g(s); };", 0, "a coroutine lambda holding a value: its awaits are its own"),
    ("void f() { co_spawn(ex, [self]() -> asio::awaitable<void> { co_await g(); }, detached); }", 0,
     "an await in the body of a lambda passed along"),
    ("void f() { // if (co_await g())\n co_await h(); }", 0, "a comment"),
    ("void f() { co_await log(\"if (co_await x) {a}\"); }", 0, "a string"),
    ("void f() { co_await log(R\"(if (co_await x) {a})\"); }", 0, "a raw string"),
    ("void f() { auto [ec, n] = co_await s.async_read_some(buf, as_tuple(use_awaitable)); }", 0, "structured binding"),
    ("void f() { co_await g(std::vector<int>(3)); }", 0, "a temporary made with parentheses"),
    ("asio::awaitable<void> f() const {\n co_await g(); }", 0, "a const member function's body"),
    ("auto f() -> asio::awaitable<void> { co_await g(); }", 0, "a body after a trailing return type"),
    ("struct S : Base<int> { asio::awaitable<void> run() { co_await g(); } };", 0, "a member function's body"),
    ("void f() { co_await g(); x = a ? b : c; }", 0, "a later statement's ?:"),
    ("void f() { x = Frame{a}; co_await g(); }", 0, "an earlier statement's braced temporary"),
    ("void f() { switch (k) { case Kind::kA: co_await g(); break; default: co_await h(); } }", 0, "case and default labels"),
    ("void f() { asio::steady_timer t(co_await asio::this_coro::executor, a ? b : c); }", 0, "?: in a later argument"),
    ("void f() { auto [ec] = co_await s.handshake(x, kAwait); }", 0, "structured binding with brackets"),
    ("void f() { auto n = co_await g(v[1]); }", 0, "a subscript"),
]


def self_test():
    failures = 0
    for source, expected, why in SELF_TEST:
        got = findings_in(source)
        if len(got) != expected:
            failures += 1
            print("self-test: %s: expected %d finding(s), got %s: %s" % (why, expected, got, source))
    if failures:
        return 1
    print("coroutine shapes: self-test passed (%d cases)" % len(SELF_TEST))
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 2:
        print(__doc__)
        return 2
    found = []
    for path in sources(argv[1:]):
        found.extend(check_file(path))
    for line in found:
        print(line)
    if found:
        print("%d coroutine shape(s) that g++ 12 miscompiles; name the value first (see %s)" % (len(found), argv[0]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
