#!/usr/bin/env python3
"""Fails when two files compiled in one batch give the same name internal linkage.

Usage: batch_clashes.py <build folder>

cmake/TamsuModule.cmake writes each batch as a batch_N.cpp that includes its
files; the batches read here are the ones the build compiles (from the build
folder's compile_commands.json), so a batch file left over from an earlier
configure is not read. A file marked SKIP_UNITY_BUILD_INCLUSION is in no batch.

Within one batch, the helpers of one file's anonymous namespace and its static
functions live in the same scope as another file's of the same namespace: two
of one name either fail the build or, for functions with other parameters,
silently overload, so a call in one file can reach the other's helper. Every
such name is reported with the two files; operators are left out (they are
overloaded on the file's own types by design), and so are macro invocations.
"""

import json
import os
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "co_await",
    "co_return", "co_yield", "concept", "const", "consteval", "constexpr", "constinit", "const_cast",
    "continue", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "nullptr", "operator", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static", "static_assert",
    "static_cast", "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef",
    "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while", "final",
    "override",
}

TOKEN = re.compile(
    r"""
    (?P<raw>R"(?P<delim>[^()\\\s]{0,16})\()       # raw string start
  | (?P<string>"(?:[^"\\\n]|\\.)*")
  | (?P<char>'(?:[^'\\\n]|\\.)*')
  | (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*.*?\*/)
  | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<number>\.?[0-9](?:[eEpP][+-]|[A-Za-z0-9_.']|)*)
  | (?P<punct>::|->|==|!=|<=|>=|&&|\|\||<<|\+=|-=|\*=|/=|%=|&=|\|=|\^=|\+\+|--|\.\.\.|[^\sA-Za-z_0-9])
    """,
    re.VERBOSE | re.DOTALL,
)


def preprocess(text):
    """The text with preprocessor lines (and their continuations) blanked."""
    out = []
    continued = False
    for line in text.split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.endswith("\\")
        out.append("" if directive else line)
    return "\n".join(out)


def tokens(text):
    text = preprocess(text)
    at = 0
    result = []
    while at < len(text):
        if text[at].isspace():
            at += 1
            continue
        match = TOKEN.match(text, at)
        if not match:
            at += 1
            continue
        kind = match.lastgroup
        if match.group("raw") is not None:
            end = text.find(")" + match.group("delim") + '"', match.end())
            at = len(text) if end < 0 else end + len(match.group("delim")) + 2
            result.append(("string", ""))
            continue
        at = match.end()
        if kind in ("line_comment", "block_comment"):
            continue
        value = match.group(kind)
        if kind == "punct" and value == "<<":
            result += [("punct", "<"), ("punct", "<")]
        elif kind == "punct" and value == ">>":
            result += [("punct", ">"), ("punct", ">")]
        else:
            result.append((kind if kind in ("ident", "punct") else "string", value))
    return result


def is_name(token):
    kind, value = token
    return kind == "ident" and value not in KEYWORDS and not re.fullmatch(r"[A-Z0-9_]+", value)


def skip_template_prefix(head):
    """The declaration head without its leading template <...> parts."""
    while len(head) >= 2 and head[0] == ("ident", "template") and head[1] == ("punct", "<"):
        depth = 0
        parens = 0
        for index, (_, value) in enumerate(head[1:], start=1):
            if value in ("(", "["):
                parens += 1
            elif value in (")", "]"):
                parens -= 1
            elif parens == 0 and value == "<":
                depth += 1
            elif parens == 0 and value == ">":
                depth -= 1
                if depth == 0:
                    head = head[index + 1:]
                    break
        else:
            return []
    return head


def without_gnu_attributes(head):
    """The head without its `__attribute__((...))` groups, which name no entity."""
    out = []
    at = 0
    while at < len(head):
        if head[at] == ("ident", "__attribute__") and at + 1 < len(head) and head[at + 1][1] == "(":
            depth = 0
            at += 1
            while at < len(head):
                depth += {"(": 1, ")": -1}.get(head[at][1], 0)
                at += 1
                if depth == 0:
                    break
            continue
        out.append(head[at])
        at += 1
    return out


def declared_name(head, opens_body):
    """(name, is_static) declared by a namespace-scope declaration head, or None."""
    head = skip_template_prefix(without_gnu_attributes(head))
    if not head or head[0] == ("ident", "template"):
        return None  # an explicit instantiation
    values = [value for _, value in head]
    is_static = "static" in values
    if values[0] in ("using", "typedef", "namespace"):
        return None  # an alias may be declared again for the same thing
    for keyword in ("class", "struct", "union", "enum"):
        if keyword in values[:3] and "(" not in values[: values.index(keyword)]:
            if not opens_body:
                return None  # a declaration of the type only
            at = values.index(keyword) + 1
            while at < len(head) and (values[at] in ("class", "struct") or values[at] == "["):
                if values[at] == "[":
                    at = values.index("]", at) + 2
                else:
                    at += 1
            if at < len(head) and is_name(head[at]) and (at + 1 == len(head) or values[at + 1] in (":", "final")):
                return head[at][1], is_static
            return None
    parens = 0
    for index, (_, value) in enumerate(head):
        if parens == 0 and value in ("(", "="):
            if "operator" in values[:index]:
                return None
            if index == 0 or not is_name(head[index - 1]):
                return None
            if index >= 2 and values[index - 2] == "::":
                return None  # a member or another namespace's entity
            return head[index - 1][1], is_static
        if value in ("(", "["):
            parens += 1
        elif value in (")", "]"):
            parens -= 1
    if "operator" in values:
        return None
    last = head[-1]
    if is_name(last) and not (len(head) >= 2 and values[-2] == "::"):
        return last[1], is_static
    return None


def internal_names(path):
    """{name: namespace} for the names `path` gives internal linkage, by named namespace."""
    with open(path, encoding="utf-8", errors="replace") as source:
        stream = tokens(source.read())
    found = {}
    # Each scope: ("namespace", named path, anonymous?) or ("block",).
    scopes = [("namespace", (), False)]
    head = []
    skipping = False  # inside a declaration already read, up to its ';'
    index = 0

    def at_namespace_scope():
        return scopes[-1][0] == "namespace"

    def record(opens_body):
        result = declared_name(head, opens_body)
        if result is None:
            return
        name, is_static = result
        _, named, anonymous = scopes[-1]
        if anonymous or is_static:
            found.setdefault(name, "::".join(named) or "the global namespace")

    while index < len(stream):
        kind, value = stream[index]
        index += 1
        if value == "{" and kind == "punct":
            if at_namespace_scope() and not skipping and head and head[0] == ("ident", "namespace"):
                names = [v for k, v in head[1:] if k == "ident" and v != "inline"]
                _, named, anonymous = scopes[-1]
                scopes.append(("namespace", named + tuple(names), anonymous or not names))
                head = []
                continue
            if at_namespace_scope() and not skipping and len(head) == 2 and head[0] == ("ident", "extern"):
                scopes.append(scopes[-1])
                head = []
                continue
            if at_namespace_scope() and not skipping and head:
                values = [v for _, v in head]
                record(opens_body=True)
                top_paren = "(" in values and ("=" not in values or values.index("(") < values.index("="))
                is_type = any(k in skip_template_prefix(head)[:3] for k in
                              (("ident", "class"), ("ident", "struct"), ("ident", "union"), ("ident", "enum")))
                if top_paren and not is_type:
                    # A function body: the declaration ends with it.
                    depth = 1
                    while index < len(stream) and depth:
                        if stream[index] == ("punct", "{"):
                            depth += 1
                        elif stream[index] == ("punct", "}"):
                            depth -= 1
                        index += 1
                    head = []
                    continue
                skipping = True
            scopes.append(("block",))
            continue
        if value == "}" and kind == "punct":
            if len(scopes) > 1:
                scopes.pop()
            if at_namespace_scope() and not skipping:
                head = []
            continue
        if not at_namespace_scope():
            continue
        if value == ";" and kind == "punct":
            if not skipping and head:
                record(opens_body=False)
            head = []
            skipping = False
            continue
        if not skipping:
            head.append((kind, value))
    return found


def batches(build):
    """{batch file: [included files]} for the batches the build compiles."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as commands:
        files = {os.path.normpath(os.path.join(entry["directory"], entry["file"])) for entry in json.load(commands)}
    result = {}
    for batch in sorted(f for f in files if re.search(r"\.batches/batch_[0-9]+\.cpp$", f)):
        here = os.path.dirname(batch)
        with open(batch, encoding="utf-8") as text:
            included = re.findall(r'^#include "([^"]+)"', text.read(), re.MULTILINE)
        result[batch] = [os.path.normpath(os.path.join(here, relative)) for relative in included]
    return result


def main():
    if len(sys.argv) != 2:
        print("usage: batch_clashes.py <build folder>", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    clashes = []
    for batch, files in batches(build).items():
        seen = {}
        for path in files:
            for name, namespace in internal_names(path).items():
                other = seen.setdefault((name, namespace), path)
                if other != path:
                    clashes.append((batch, name, namespace, other, path))
    for batch, name, namespace, first, second in clashes:
        print(
            f"{os.path.relpath(batch, build)}: '{name}' has internal linkage in {namespace} in both "
            f"{os.path.relpath(first)} and {os.path.relpath(second)}",
            file=sys.stderr,
        )
    if clashes:
        print(
            "Files of one batch share one translation unit, so these names overload or clash. Rename one, or "
            "name one of the two files with SKIP_UNITY_BUILD_INCLUSION in its module's CMakeLists.txt.",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
