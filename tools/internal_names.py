"""The names a C++ source defines at namespace scope that are its own (internal linkage) and the
types it defines there: what two sources of one target must not share, since a unity build
compiles several of them as one unit. Read from the text, not compiled: comments, literals and
preprocessor lines are skipped, and a leading macro call (ZV_RECORD(...), __attribute__((...))) is
passed over."""

import functools
import re

IDENT = re.compile(r"[A-Za-z_]\w*")
NUMBER = re.compile(r"\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*")
RAW = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')
ALL_CAPS = re.compile(r"^[A-Z][A-Z0-9_]*$")


def code_tokens(text):
    """(token, line) of C++ text: identifiers, numbers and punctuation; comments, preprocessor lines
    and the insides of string and character literals left out (a literal is one token "lit")."""
    i, n, line, line_start = 0, len(text), 1, True
    while i < n:
        c = text[i]
        if c == "\n":
            line, i, line_start = line + 1, i + 1, True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if line_start and c == "#":
            while True:
                j = text.find("\n", i)
                if j == -1:
                    i = n
                    break
                continued = text[i:j].rstrip().endswith("\\")
                line, i = line + 1, j + 1
                if not continued:
                    break
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j == -1 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j == -1 else j + 2
            line += text.count("\n", i, j)
            i = j
            continue
        m = RAW.match(text, i)
        if m:
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end == -1 else end + len(m.group(1)) + 2
            yield "lit", line
            line += text.count("\n", i, end)
            i = end
            continue
        m = IDENT.match(text, i)
        if m:
            yield m.group(), line
            i = m.end()
            continue
        m = NUMBER.match(text, i)
        if m:
            yield "num", line
            i = m.end()
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            yield "lit", line
            i = j + 1
            continue
        if text.startswith("::", i):
            yield "::", line
            i += 2
            continue
        yield c, line
        i += 1


def strip_prefixes(head):
    """The head without its template parameter lists, attributes and leading macro calls."""
    changed = True
    while changed and head:
        changed = False
        if head[0] == "template" and len(head) > 1 and head[1] == "<":
            depth, k = 0, 1
            while k < len(head):
                depth += {"<": 1, ">": -1}.get(head[k], 0)
                k += 1
                if depth == 0:
                    break
            head, changed = head[k:], True
        elif head[:2] == ["[", "["]:
            k = 2
            while k + 1 < len(head) and head[k:k + 2] != ["]", "]"]:
                k += 1
            head, changed = head[k + 2:], True
        elif (ALL_CAPS.match(head[0]) or head[0] in ("__attribute__", "alignas", "__declspec")) and len(head) > 1 and head[1] == "(":
            depth, k = 0, 1
            while k < len(head):
                depth += {"(": 1, ")": -1}.get(head[k], 0)
                k += 1
                if depth == 0:
                    break
            head, changed = head[k:], True
    return head


def declared(head, term):
    """(name, kind, internal by itself, the name's index in head) of the declaration a statement
    head starts (name None for a member's or an operator's), or None."""
    skipped = len(head)
    head = strip_prefixes(head)
    skipped -= len(head)
    if not head or head[0] in ("using", "typedef", "friend", "static_assert", "extern", "namespace", "<done>"):
        return None
    if head[0] in ("struct", "class", "union", "enum"):
        if term != "{":
            return None
        names = [t for t in head[1:] if IDENT.fullmatch(t) and t not in ("class", "struct", "final", "alignas")]
        if not names:
            return None
        k = head.index(names[0])
        if k + 1 < len(head) and head[k + 1] in ("::", "<"):
            return None
        return names[0], "type", False, skipped + k
    depth = 0
    for k, t in enumerate(head):
        if t in "<([":
            depth += 1
        elif t in ">)]":
            depth -= 1
        if depth == 0 and t == "=":
            name = head[k - 1] if k else None
            kind = "variable"
            break
        if t == "(" and depth == 1:
            if term == ";":
                return None
            name = head[k - 1] if k else None
            if name in (None, ">", "operator") or (k >= 2 and head[k - 2] in ("::", "operator", "~")):
                return None, "function", False, 0  # a member's or an operator's: declared elsewhere
            kind = "function"
            break
    else:
        name = head[-1]
        kind = "variable"
        if name == "]":
            name = head[head.index("[") - 1] if "[" in head else None
    if not name or not IDENT.fullmatch(name) or ALL_CAPS.match(name) or name in ("const", "override", "noexcept"):
        return None, kind, False, 0
    k = head.index(name)
    if k >= 1 and head[k - 1] == "::":
        return None, kind, False, 0
    before = head[:k]
    internal = "static" in before
    if kind == "variable" and "inline" not in before:
        if "constexpr" in before:
            internal = True
        elif "const" in before:
            stars = [j for j, t in enumerate(before) if t in ("*", "&")]
            internal = not stars or "const" in before[stars[-1]:]
    return name, kind, internal, skipped + k


# A function of the text alone, so a text read again (the layer check's self-test checks the same
# tree with one file changed, again and again) is not parsed again.
@functools.cache
def internal_definitions(text):
    """((namespace, name, kind, line)) of the names a source defines at namespace scope with internal
    linkage (in an anonymous namespace, `static`, a const variable) and of the types it defines
    there: the definitions two sources of one unit must not share."""
    return tuple(_internal_definitions(text))


def _internal_definitions(text):
    out = []
    stack = []  # "ns:<name>", "anon", "extern" or "block"
    head, head_kind, lines = [], None, []
    parens = 0  # open parentheses of the head: braces and semicolons inside them are its own
    for t, line in code_tokens(text):
        at_ns = all(s != "block" for s in stack)
        if at_ns and (parens or t in "()") and head != ["<done>"]:
            if t in "()":
                parens = max(0, parens + (1 if t == "(" else -1))
            if parens or t == ")":
                head.append(t)
                lines.append(line)
                continue
        if not at_ns:
            if t == "{":
                stack.append("block")
            elif t == "}":
                stack.pop()
                if all(s != "block" for s in stack):
                    if head_kind in ("function", None):
                        head, head_kind, lines = [], None, []
            continue
        if t == "{":
            if head and head[0] != "<done>":
                stripped = strip_prefixes(head)
                head, lines = stripped, lines[len(head) - len(stripped):]
            if head and head[0] == "namespace" and all(IDENT.fullmatch(x) or x == "::" for x in head[1:]):
                names = [x for x in head[1:] if x != "::" and x != "inline"]
                stack.append("anon" if not names else "ns:" + "::".join(names))
                head, head_kind, lines = [], None, []
                continue
            if head == ["extern", "lit"]:
                stack.append("extern")
                head, head_kind, lines = [], None, []
                continue
            d = declared(head, "{")
            head_kind = d[1] if d else "other"
            if d and d[0]:
                ns = tuple(s[3:] for s in stack if s.startswith("ns:"))
                if d[2] or "anon" in stack or d[1] == "type":
                    out.append((ns, d[0], d[1], lines[d[3]]))
            # a function's body ends its statement; a type's or an initializer's is followed by ';'
            if head_kind != "function":
                head, lines = ["<done>"], [0]
            stack.append("block")
            continue
        if t == "}":
            if stack:
                stack.pop()
            head, head_kind, lines = [], None, []
            continue
        if t == ";":
            d = declared(head, ";")
            if d and d[0] and head[0] != "<done>":
                ns = tuple(s[3:] for s in stack if s.startswith("ns:"))
                if d[2] or "anon" in stack:
                    out.append((ns, d[0], d[1], lines[d[3]]))
            head, head_kind, lines = [], None, []
            continue
        if head == ["<done>"]:
            continue
        head.append(t)
        lines.append(line)
    return out


def repeated_definitions(units):
    """For {target: {path: text}}: (path, line, name, kind, first_path, first_line) of each name that
    a later source of the target defines in the same namespace as an earlier one (by path)."""
    found = []
    for target in sorted(units):
        first = {}
        for path in sorted(units[target]):
            for ns, name, kind, line in internal_definitions(units[target][path]):
                key = (ns, name)
                if key in first and first[key][0] != path:
                    found.append((target, path, line, name, kind) + first[key])
                else:
                    first.setdefault(key, (path, line))
    return found
