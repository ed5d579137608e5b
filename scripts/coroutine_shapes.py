#!/usr/bin/python3
"""Finds the coroutine shapes that g++ 12 miscompiles, in the C++ sources
given (files or folders), and prints each with its place; the exit code is 1
when there is any.

g++ 12 builds the program users run. Inside a coroutine it mishandles:
- `co_await` inside a condition: `if (co_await f())`, `while (!co_await
  f())`, `a && co_await f()`, `c ? co_await f() : x`. The awaited result is
  read from a slot the coroutine frame never filled (a crash in a step that
  ended in time);
- a temporary made with braces in the full expression of a `co_await`:
  `co_await send(Frame{...})`, `co_await f({a, b})`, `T{co_await f()}`. The
  temporary is destroyed twice, or its bytes moved without its move
  constructor (a string then frees a pointer into the old copy);
- a lambda that captures values (not only references) written inside the
  full expression of a `co_await`: its captures are destroyed twice as well.
The sound form names the value first, then awaits:
`auto ok = co_await f(); if (!ok) ...`, `Frame frame{...}; co_await
send(std::move(frame));`, `auto job = [...] {...}; co_await run(job);`.

Usage: coroutine_shapes.py PATH...
       coroutine_shapes.py --self-test
"""
import os
import re
import sys

SUFFIXES = (".cpp", ".h", ".hpp", ".cc")
OPENERS = {"(": ")", "[": "]", "{": "}"}
CLOSERS = {v: k for k, v in OPENERS.items()}
# Words after which a `{` opens a block, not a braced temporary.
BLOCK_WORDS = {"else", "do", "try", "const", "noexcept", "override", "final", "mutable"}


def blank_comments_and_strings(text):
    """The text with comments, string and character literals replaced by
    spaces (newlines kept), so that brackets and words in them count for
    nothing and every offset stays where it was."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and re.match(r'R"([^(\s]*)\(', text[i:i + 20]) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            delim = re.match(r'R"([^(\s]*)\(', text[i:]).group(1)
            end = text.find(")" + delim + '"', i)
            j = n if end < 0 else end + len(delim) + 2
            blank(i, j)
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no literal.
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i, min(j + 1, n))
            i = j + 1
        else:
            i += 1
    return "".join(out)


def statement_bounds(code, at):
    """The full expression around offset `at`: from after the `;`, `{` or
    `}` that begins its statement to the `;` or unmatched closer that ends
    it. Returns (start, end, opener) where opener is the offset of the `{`
    that began the statement, if a brace did."""
    depth = 0
    start, opener = 0, None
    for k in range(at - 1, -1, -1):
        c = code[k]
        if c in ")]":
            depth += 1
        elif c in "([":
            depth -= 1
        elif c == "}":
            if depth <= 0:
                start = k + 1
                break
        elif c == "{":
            if depth <= 0:
                start, opener = k + 1, k
                break
        elif c == ";" and depth <= 0:
            start = k + 1
            break
    stack = []
    end = len(code)
    for k in range(at, len(code)):
        c = code[k]
        if c in OPENERS:
            stack.append(c)
        elif c in CLOSERS:
            if not stack:
                end = k
                break
            stack.pop()
        elif c == ";" and not stack:
            end = k
            break
    return start, end, opener


def is_braced_init(code, brace):
    """Whether the `{` at `brace` starts a braced temporary or list rather
    than a block (a function or lambda body, a control statement's block,
    a namespace or class body)."""
    head = code[max(0, brace - 400):brace]
    # A function's or lambda's body: `) {`, `) const {`, `) -> T<U> {`,
    # `[&] {`; a control statement's block: `) {`, `else {`, `do {`.
    if re.search(r"\)\s*((mutable|const|noexcept|override|final|constexpr)\s*)*(->\s*[\w:<>,\s*&]+)?$", head):
        return False
    if re.search(r"\]\s*$", head):
        return False
    if re.search(r"\b(else|do|try)\s*$", head):
        return False
    stripped = head.rstrip()
    if not stripped:
        return False
    prev = stripped[-1]
    if prev.isalnum() or prev in "_>":
        # A type before the brace (Frame{...}, T<U>{...}), unless the line
        # opens a class, struct, union, namespace or enum body.
        line = stripped[stripped.rfind("\n") + 1:]
        return not re.search(r"\b(class|struct|union|namespace|enum)\b", line)
    # f({...}), a = {...}, {{...}}, a list after an operator.
    return prev in "(,={[?:|&!+<"


LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{")


def findings_in(code):
    """(offset, what) for every miscompiled shape in blanked code."""
    found = []
    for m in re.finditer(r"\bco_await\b", code):
        at = m.start()
        start, end, opener = statement_bounds(code, at)
        stmt = code[start:end]
        before = code[start:at]
        # Inside the condition of if/while/switch: the co_await sits in the
        # parentheses that follow the keyword.
        cond = re.match(r"\s*(?:else\s+)?(if|while|switch)\s*(constexpr\s*)?\(", stmt)
        if cond:
            open_at = start + cond.end() - 1
            depth = 0
            close_at = end
            for k in range(open_at, end):
                if code[k] == "(":
                    depth += 1
                elif code[k] == ")":
                    depth -= 1
                    if depth == 0:
                        close_at = k
                        break
            if open_at < at < close_at:
                found.append((at, "co_await inside the condition of `%s`" % cond.group(1)))
                continue
        # A co_await that is an operand of !, &&, || or ?: .
        prefix = before.rstrip()
        # A `:` counts only after a `?`: a case label, a default or a goto
        # label ends with one too.
        ternary_else = prefix.endswith(":") and not prefix.endswith("::") and "?" in prefix
        if prefix.endswith(("!", "&&", "||", "?")) or ternary_else:
            found.append((at, "co_await as an operand of a logical or conditional operator"))
            continue
        tail = code[at:end]
        if re.search(r"^co_await\b[^;]*?(&&|\|\||\?)", tail) and not re.search(r"^co_await\b[^;]*?\?\s*$", tail):
            # `co_await f() && x`, `co_await f() ? a : b`: the awaited value
            # is itself the operand.
            # Template arguments never hold && here; a `?:` in a call
            # argument (f(a ? b : c)) is inside parentheses: skip those.
            depth = 0
            op = False
            for k in range(at, end):
                c = code[k]
                if c in "([{":
                    depth += 1
                elif c in ")]}":
                    depth -= 1
                    if depth < 0:
                        break  # the end of the argument list the co_await is in
                elif depth == 0 and c == ",":
                    break  # the end of this argument
                elif depth == 0 and (code.startswith("&&", k) or code.startswith("||", k) or c == "?"):
                    op = True
                    break
            if op:
                found.append((at, "co_await result used as an operand of a logical or conditional operator"))
                continue
        # The co_await within a braced temporary: T{co_await f()}.
        if opener is not None and is_braced_init(code, opener):
            found.append((at, "co_await inside a braced temporary"))
            continue
        # A braced temporary or a lambda in the awaited expression.
        for k in range(at, end):
            if code[k] == "{":
                lam = LAMBDA.search(code[at:k + 1])
                if lam and lam.end() == k + 1 - at:
                    # A closure that holds only references is copied and
                    # destroyed as its bytes: only captured values suffer.
                    captures = [c.strip() for c in lam.group(0)[1:lam.group(0).index("]")].split(",") if c.strip()]
                    if all(c == "&" or c == "this" or re.fullmatch(r"&\s*\w+", c) for c in captures):
                        break
                    found.append((at, "a lambda holding captured values inside a co_await expression"))
                    break
                if is_braced_init(code, k):
                    found.append((at, "a braced temporary inside a co_await expression"))
                    break
    return found


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code = blank_comments_and_strings(text)
    out = []
    for at, what in findings_in(code):
        line = text.count("\n", 0, at) + 1
        out.append("%s:%d: %s: %s" % (path, line, what, text.splitlines()[line - 1].strip()))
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
    ("void f() { if (!co_await g()) return; }", 1, "negated await in an if"),
    ("void f() { if (co_await g(x)) {} }", 1, "await in an if"),
    ("void f() { while (co_await g()) {} }", 1, "await in a while"),
    ("void f() { if (auto r = co_await g(); !r) {} }", 1, "await in an if's init statement is still inside the parentheses"),
    ("void f() { else if (co_await g()) {} }", 1, "else if"),
    ("void f() { bool b = ok && co_await g(); }", 1, "right operand of &&"),
    ("void f() { auto b = co_await g() || x; }", 1, "left operand of ||"),
    ("void f() { auto v = c ? co_await g() : 0; }", 1, "operand of ?:"),
    ("void f() { co_await send(Frame{a, b}); }", 1, "aggregate temporary as an argument"),
    ("void f() { co_await send(std::move(x), Frame{}); }", 1, "empty braced temporary"),
    ("void f() { co_await send({1, x}); }", 1, "a braced list as an argument"),
    ("void f() { co_await run(pool, [s] { work(s); }); }", 1, "a lambda capturing a value as an argument"),
    ("void f() { co_await run([x = std::move(y)]() mutable -> int { return x; }); }", 1, "an init capture with a return type"),
    ("void f() { co_await run([=] { work(); }); }", 1, "a lambda capturing everything by value"),
    ("void f() { co_await run(pool, [&] { work(); }); }", 0, "a lambda holding only references"),
    ("void f() { co_await ask(app, [&, this](const std::string& id) -> Message { return M{id}; }); }", 0,
     "references and this only; the braces inside its body are its own"),
    ("void f() { co_await ask(app, [](const std::string& id) { return M{id}; }, limit); }", 0, "no capture"),
    ("void f() { auto r = Result{co_await g()}; }", 1, "await inside a braced temporary"),
    ("void f() { auto ok = co_await g(); if (!ok) return; }", 0, "the sound form"),
    ("void f() { Frame frame{a, b}; co_await send(std::move(frame)); }", 0, "named first"),
    ("void f() { auto job = [&] { work(); }; co_await run(job); }", 0, "lambda named first"),
    ("void f() { co_return co_await g(a ? b : c); }", 0, "?: inside the call's parentheses"),
    ("void f() { if (x) { co_await g(); } }", 0, "an await inside the if's block, not its condition"),
    ("void f() { for (auto& p : ps) { co_await g(p); } }", 0, "an await in a loop body"),
    ("auto h = [&]() -> asio::awaitable<void> { co_await g(); };", 0, "a coroutine lambda's body"),
    ("void f() { // if (co_await g())\n co_await h(); }", 0, "a comment"),
    ("void f() { co_await log(\"if (co_await x) {a}\"); }", 0, "a string"),
    ("void f() { auto [ec, n] = co_await s.async_read_some(buf, as_tuple(use_awaitable)); }", 0, "structured binding"),
    ("void f() { co_await g(std::vector<int>(3)); }", 0, "a temporary made with parentheses"),
    ("void f() { co_await g(x::y<z>{}); }", 1, "a braced template temporary"),
    ("asio::awaitable<void> f() const {\n co_await g(); }", 0, "a const member function's body"),
    ("void f() { co_await g(); x = a ? b : c; }", 0, "a later statement's ?:"),
    ("void f() { auto v = c ? 0 : co_await g(); }", 1, "the else operand of ?:"),
    ("void f() { switch (k) { case Kind::kA: co_await g(); break; default: co_await h(); } }", 0, "case and default labels"),
    ("void f() { asio::steady_timer t(co_await asio::this_coro::executor, a ? b : c); }", 0, "?: in a later argument"),
    ("void f() { auto [ec] = co_await s.handshake(x, kAwait); }", 0, "structured binding with brackets"),
    ("void f() { auto r = co_await read_frame(s, {.refuse = true}); }", 1, "a designated braced list as an argument"),
]


def self_test():
    failures = 0
    for source, expected, why in SELF_TEST:
        got = findings_in(blank_comments_and_strings(source))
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
