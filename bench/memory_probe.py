"""Child process of the memory rows: imports one library, loads one vocabulary, reports.

Run as `python memory_probe.py KIND PATH [PATTERN]`. It prints one JSON line with the
peak resident set size after the import alone (the baseline) and after the load, as
ru_maxrss and as the kernel's VmHWM. Only the library being measured is imported, so the
baseline is that of the bare interpreter with that library.

Linux carries ru_maxrss over fork and exec: a child forked from the benchmark process,
which holds hundreds of MiB of texts, would start with the benchmark's peak. So the
benchmark starts each probe through `launch`, a minimal interpreter that forks the probe
and reads its ru_maxrss with wait4; the probe then inherits only the launcher's few MiB.
"""

import json
import resource
import sys


def peak_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def high_water_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main() -> None:
    kind, path = sys.argv[1], sys.argv[2]
    if kind.startswith("ours-"):
        import vellum_core

        loaders = {
            "ours-tiktoken": vellum_core.BPETokenizer.from_tiktoken_file,
            "ours-hf-json": vellum_core.BPETokenizer.from_hf_json,
            "ours-wordpiece": vellum_core.WordPieceTokenizer,
        }
        load = loaders[kind]
    elif kind == "tiktoken":
        import tiktoken
        from tiktoken.load import load_tiktoken_bpe

        pattern = sys.argv[3]

        def load(file):
            ranks = load_tiktoken_bpe(file)
            return tiktoken.Encoding("probe", pat_str=pattern, mergeable_ranks=ranks, special_tokens={})
    elif kind == "hf-json":
        import tokenizers

        load = tokenizers.Tokenizer.from_file
    elif kind == "hf-wordpiece":
        import tokenizers  # noqa: F401  (imported before the baseline is read)

        from subjects import hf_wordpiece

        load = hf_wordpiece
    else:
        raise SystemExit(f"unknown kind {kind}")

    baseline, baseline_hwm = peak_kib(), high_water_kib()
    loaded = load(path)
    after, after_hwm = peak_kib(), high_water_kib()
    print(
        json.dumps(
            {
                "baseline_kib": baseline,
                "after_load_kib": after,
                "baseline_vmhwm_kib": baseline_hwm,
                "after_load_vmhwm_kib": after_hwm,
                "loaded": type(loaded).__name__,
            }
        )
    )


if __name__ == "__main__":
    main()
