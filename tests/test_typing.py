"""The type stub vellum_core.pyi: it states exactly the signatures the module has, and
mypy reads it, accepting correct use and rejecting misuse."""

import ast
import importlib.metadata
import inspect
import os
import pathlib
import re
import subprocess
import sys
import types

import pytest

import vellum_core
from conftest import SkippedForThisBuild

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "main" / "vellum_core.pyi"
CLASSES = ["Compressor", "BPETokenizer", "WordPieceTokenizer", "DecodeStream", "Encoding", "Tokenizer"]

def installed(distribution: str) -> bool:
    try:
        importlib.metadata.distribution(distribution)
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


needs_mypy = pytest.mark.skipif(not installed("mypy"), reason="mypy is not installed")


def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def qualified_names(text: str) -> str:
    """An annotation with the module's class names qualified, as pybind11 writes them."""
    return re.sub(r"\b(" + "|".join(CLASSES) + r")\b", r"vellum_core.\1", text)


def pybind11_signature(cls: str, function: ast.FunctionDef) -> str:
    """The signature line pybind11 writes for the stub's function: self annotated with
    the qualified class, class names qualified, keyword-only parameters after a bare
    star with their defaults. The positional-only marker shows only where keyword-only
    parameters follow: those functions name their first parameter and mark it
    positional-only, where the others leave it unnamed."""

    def qualified(annotation: ast.expr | None) -> str:
        return qualified_names(ast.unparse(annotation) if annotation is not None else "")

    args = function.args
    parameters = []
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for arg, default in zip(positional, defaults):
        if arg.arg == "self":
            parameters.append(f"self: vellum_core.{cls}")
        else:
            parameter = f"{arg.arg}: {qualified(arg.annotation)}"
            parameters.append(parameter if default is None else f"{parameter} = {ast.unparse(default)}")
    if args.kwonlyargs and [arg for arg in args.posonlyargs if arg.arg != "self"]:
        parameters.append("/")
    if args.kwonlyargs:
        parameters.append("*")
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        parameter = f"{arg.arg}: {qualified(arg.annotation)}"
        parameters.append(parameter if default is None else f"{parameter} = {ast.unparse(default)}")
    return f"{function.name}({', '.join(parameters)}) -> {qualified(function.returns)}"


def constructible(cls: str) -> bool:
    """False for a class that Python code cannot construct (a tokenizer hands it out):
    it has no __init__ of its own, or pybind11's slot wrapper that refuses, and the stub
    states none."""
    init = vars(getattr(vellum_core, cls)).get("__init__")
    return init is not None and not isinstance(init, types.WrapperDescriptorType)


def stub_members() -> list[tuple[str, str, ast.FunctionDef]]:
    return [
        (cls, node.name, node)
        for cls, class_def in stub_classes().items()
        for node in class_def.body
        if isinstance(node, ast.FunctionDef)
    ]


def test_stub_has_the_module_classes_and_members_in_order():
    assert list(stub_classes()) == CLASSES
    for cls, class_def in stub_classes().items():
        runtime = ["__init__"] * constructible(cls) + [
            name for name in vars(getattr(vellum_core, cls)) if not name.startswith("_")
        ]
        stubbed = [
            node.name
            for node in class_def.body
            if isinstance(node, ast.FunctionDef) and (node.name == "__init__" or not node.name.startswith("_"))
        ]
        assert stubbed == runtime, cls


@pytest.mark.parametrize("cls, name, function", stub_members(), ids=lambda v: getattr(v, "name", v))
def test_stub_signature_and_docstring_match_runtime(cls, name, function):
    member = inspect.getattr_static(getattr(vellum_core, cls), name)
    if isinstance(member, property):
        # pybind11 keeps a property's docstring on the property and its signature on
        # the getter, whose one parameter it calls arg0.
        assert [ast.unparse(d) for d in function.decorator_list] == ["property"]
        getter = member.fget.__doc__.strip()
        assert getter == f"(arg0: vellum_core.{cls}) -> {qualified_names(ast.unparse(function.returns))}"
        assert (ast.get_docstring(function) or "") == member.__doc__
        return
    runtime_doc = getattr(getattr(vellum_core, cls), name).__doc__
    signature_line, _, docstring = runtime_doc.partition("\n")
    assert pybind11_signature(cls, function) == signature_line
    assert (ast.get_docstring(function) or "") == docstring.strip()

    # Unnamed parameters (pybind11's argN) can only be passed by position.
    args = function.args
    assert all(arg.arg.startswith("arg") for arg in args.posonlyargs if arg.arg != "self")
    assert not any(arg.arg.startswith("arg") for arg in args.args)
    static = any(ast.unparse(d) == "staticmethod" for d in function.decorator_list)
    assert static == isinstance(inspect.getattr_static(getattr(vellum_core, cls), name), staticmethod)


def test_stub_module_docstring_is_the_module_docstring():
    assert ast.get_docstring(ast.parse(STUB.read_text())) == vellum_core.__doc__


GOOD_PROGRAM = """
import vellum_core
from vellum_core import BPETokenizer, Compressor, WordPieceTokenizer

tokenizer: BPETokenizer = BPETokenizer.from_tiktoken_file(path="v.tiktoken")
other = BPETokenizer.from_hf_json("tokenizer.json")
ids: list[int] = tokenizer.encode("hello")
text: str = tokenizer.decode(ids) + other.decode((1, 2, True)) + tokenizer.decode(range(3))
size: int = tokenizer.count("hello") + other.count("x")
marked: list[int] = tokenizer.encode("a<|endoftext|>", allowed_special="all") + tokenizer.encode("b", allowed_special={"<|x|>"})
counted: int = tokenizer.count("a", allowed_special=["<|x|>"]) + tokenizer.count("a", allowed_special=())
known: dict[str, int] = BPETokenizer.from_tiktoken_file("v.tiktoken", pattern="auto", special_tokens={"<|x|>": 7}).special_tokens
loaded: bool = BPETokenizer().is_loaded()
pieces = WordPieceTokenizer(vocab_txt_path="vocab.txt")
more: list[int] = pieces.encode("unaffable")
words: str = pieces.decode(more)
n: int = pieces.count("a b")
bert = WordPieceTokenizer("vocab.txt", lowercase=True)
framed: list[int] = bert.encode("Hello!", add_special_tokens=True) + WordPieceTokenizer.from_hf_json("t.json").encode("x")
m: int = bert.count("a b", add_special_tokens=False)
short: str = Compressor().compress("as soon as possible") + Compressor().decompress("FYI x")
batch: list[list[int]] = tokenizer.encode_batch(["a", b"b", bytearray(b"c")], num_threads=2)
counts: list[int] = tokenizer.count_batch(("a",)) + bert.count_batch(["a"], add_special_tokens=True, num_threads=None)
framed_batch: list[list[int]] = bert.encode_batch(["x"], add_special_tokens=True)
lenient: str = tokenizer.decode(ids, errors="replace")
checked: list[int] = tokenizer.encode("x", disallowed_special="all") + tokenizer.encode_batch(["x"], disallowed_special={"<|x|>"})[0]
sizes: int = tokenizer.n_vocab + tokenizer.max_token_value + tokenizer.eot_token + tokenizer.count("x", disallowed_special=())
names: set[str] = tokenizer.special_tokens_set
plain: list[int] = tokenizer.encode_ordinary("x") + tokenizer.encode_ordinary_batch(["x"], num_threads=2)[0]
single: int = tokenizer.encode_single_token("x") + tokenizer.encode_single_token(b"x")
raw: bytes = tokenizer.decode_bytes(ids) + tokenizer.decode_single_token_bytes(1) + b"".join(tokenizer.decode_tokens_bytes(ids))
with_offsets: tuple[str, list[int]] = tokenizer.decode_with_offsets(ids)
texts: list[str] = tokenizer.decode_batch([ids, (1, 2)], errors="strict", num_threads=1)
raws: list[bytes] = tokenizer.decode_bytes_batch([ids]) + tokenizer.token_byte_values()
stream = tokenizer.decode_stream(skip_special_tokens=True)
piece: str | None = stream.step(5)
rest: str = stream.flush() + (pieces.decode_stream().step(1) or "")
found: int | None = pieces.token_to_id("un")
token: str | None = pieces.id_to_token(1)
vocab: int = pieces.vocab_size
bert_special: dict[str, int] = bert.special_tokens
joined: str = bert.decode(framed, skip_special_tokens=False)
built_in: BPETokenizer = vellum_core.get_encoding("o200k_base")
by_model: BPETokenizer = vellum_core.encoding_for_model(model_name="gpt-4o")
encoding_name: str = vellum_core.encoding_name_for_model("gpt-4")
all_names: list[str] = vellum_core.list_encoding_names()
its_name: str | None = built_in.name
hf = vellum_core.Tokenizer.from_file("tokenizer.json")
encoding: vellum_core.Encoding = hf.encode("a", "b", add_special_tokens=False)
spans: list[tuple[int, int]] = encoding.offsets
word_indices: list[int | None] = encoding.word_ids
hf.enable_truncation(8, stride=2, direction="left")
hf.enable_padding(pad_id=3, length=16)
settings: dict[str, int | str | None] | None = hf.truncation
hf_texts: list[str] = hf.decode_batch([encoding.ids], skip_special_tokens=False) + [hf.decode(encoding.ids)]
many: list[vellum_core.Encoding] = hf.encode_batch(["a", ("b", "c")], num_threads=2)
n_tokens: int = hf.count("a") + len(encoding) + hf.get_vocab_size(with_added_tokens=False)
flat_ids = tokenizer.encode_to_numpy("x")
"""

# Each line is a misuse that mypy must report.
BAD_LINES = [
    "vellum_core.Tokenizer.from_file('t.json').encode(3)",
    "x: list[str] = vellum_core.Tokenizer.from_file('t.json').encode('a').ids",
    "BPETokenizer().encode(arg0='x')",
    "BPETokenizer().decode(['a'])",
    "BPETokenizer().decode(1.5)",
    "BPETokenizer.from_tiktoken_file(3)",
    "BPETokenizer.from_hf_json(path='x')",
    "BPETokenizer().count(None)",
    "x: str = BPETokenizer().encode('a')",
    "WordPieceTokenizer()",
    "WordPieceTokenizer('v').decode('text')",
    "WordPieceTokenizer('v', True)",
    "WordPieceTokenizer('v', lowercase='yes')",
    "WordPieceTokenizer('v').encode('x', True)",
    "WordPieceTokenizer.from_hf_json(tokenizer_json_path=3)",
    "Compressor().compress()",
    "Compressor().compresss('x')",
    "y: int = Compressor().decompress('x')",
    "BPETokenizer().is_loaded(True)",
    "BPETokenizer().encode('x', 'all')",
    "BPETokenizer().count('x', allowed_special=3)",
    "BPETokenizer.from_tiktoken_file('v', special_tokens={1: 2})",
    "BPETokenizer().special_tokens = {}",
    "z: list[str] = BPETokenizer().special_tokens",
    "BPETokenizer().encode_batch([1])",
    "BPETokenizer().encode_batch(['a'], 2)",
    "BPETokenizer().count_batch(['a'], num_threads='2')",
    "BPETokenizer().count_batch(['a'], add_special_tokens=True)",
    "WordPieceTokenizer('v').encode_batch(['a'], True)",
    "z: list[int] = WordPieceTokenizer('v').encode_batch(['a'])",
    "BPETokenizer().decode([1], 'replace')",
    "BPETokenizer().encode('x', disallowed_special=3)",
    "x2: str = BPETokenizer().decode_bytes([1])",
    "BPETokenizer().encode_single_token(1)",
    "x3: list[str] = BPETokenizer().decode_tokens_bytes([1])",
    "x4: str = BPETokenizer().decode_stream().step(1)",
    "BPETokenizer().decode_stream(True)",
    "x5: int = WordPieceTokenizer('v').token_to_id('a')",
    "WordPieceTokenizer('v').vocab_size()",
    "WordPieceTokenizer('v').decode([1], False)",
    "x6: str = BPETokenizer().name",
    "BPETokenizer().name = 'mine'",
]


def run_mypy(program: str, tmp_path: pathlib.Path, mypypath: str | None, *options: str) -> subprocess.CompletedProcess:
    source = tmp_path / "sample.py"
    source.write_text(program)
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if mypypath is not None:
        env["MYPYPATH"] = mypypath
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(tmp_path / "mypy-cache"), *options, str(source)],
        capture_output=True, text=True, env=env, cwd=tmp_path,
    )


# numpy is an optional dependency: with --no-site-packages mypy finds no numpy, and the
# stub must still check.
@needs_mypy
@pytest.mark.parametrize("options", [(), ("--no-site-packages",)], ids=["numpy", "no-numpy"])
def test_mypy_accepts_correct_use(tmp_path, options):
    result = run_mypy(GOOD_PROGRAM, tmp_path, str(STUB.parent), *options)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
def test_mypy_reports_every_misuse(tmp_path):
    program = "import vellum_core\nfrom vellum_core import BPETokenizer, Compressor, WordPieceTokenizer\n" + "\n".join(BAD_LINES) + "\n"
    result = run_mypy(program, tmp_path, str(STUB.parent))
    reported = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    missed = [line for number, line in enumerate(BAD_LINES, start=3) if number not in reported]
    assert not missed, result.stdout


@needs_mypy
def test_stubtest_finds_no_difference(tmp_path):
    # pybind11 classes have their own metaclass, which a stub does not name.
    allowlist = tmp_path / "allowlist.txt"
    # Encoding and Tokenizer have pybind11's refusing constructor, which the stub leaves out.
    allowlist.write_text("".join(f"vellum_core.{cls}\n" for cls in CLASSES) +
                         "vellum_core.Encoding.__init__\nvellum_core.Tokenizer.__init__\n")
    env = dict(os.environ, MYPYPATH=str(STUB.parent),
               PYTHONPATH=os.pathsep.join([os.path.dirname(vellum_core.__file__)] + sys.path))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vellum_core", "--allowlist", str(allowlist)],
        capture_output=True, text=True, env=env, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def installed_stub_package() -> pathlib.Path:
    stubs = pathlib.Path(vellum_core.__file__).parent / "vellum_core-stubs"
    if not stubs.is_dir():
        raise SkippedForThisBuild(f"vellum_core is imported from a build directory ({vellum_core.__file__}), not an installation")
    return stubs


def test_installation_ships_the_stub_twice():
    stubs = installed_stub_package()
    assert (stubs / "__init__.pyi").read_text() == STUB.read_text()
    assert (stubs.parent / "vellum_core.pyi").read_text() == STUB.read_text()


@needs_mypy
def test_mypy_finds_the_installed_stub(tmp_path):
    installed_stub_package()
    result = run_mypy(GOOD_PROGRAM, tmp_path, None)
    assert result.returncode == 0, result.stdout + result.stderr
