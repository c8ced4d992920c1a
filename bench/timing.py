"""Timing of one call: a warm-up, then the median of a few repeats.

The collector is paused while a call runs (as timeit does), and each result is kept
alive until the clock has stopped, so that freeing a large id list is not billed to
the call that made it. Calls that take long get fewer repeats, to keep the whole run
within minutes on a small machine:

- warm-up under 0.1 s: 2 * `repeats` + 1 timed calls, since short calls are the ones a
  shared machine's passing load moves most;
- warm-up from 0.1 s to 0.5 s: `repeats` timed calls;
- 0.5 s to 2 s: three timed calls;
- 2 s and more: the warm-up is the single sample (the smaller inputs of the same
  series have warmed the code by then).

Calls that are compared take turns (see measure_together).
"""

from __future__ import annotations

import dataclasses
import gc
import math
import time
from typing import Any, Callable

MORE_REPEATS_BELOW_S = 0.1
FEW_REPEATS_AFTER_S = 0.5
SINGLE_CALL_AFTER_S = 2.0
REWARM_BELOW_S = 0.01


@dataclasses.dataclass
class Timing:
    median_s: float
    samples_s: list[float]
    warmup_s: float

    def to_json(self) -> dict:
        return dataclasses.asdict(self)


def _timed(call: Callable[[], Any]) -> float:
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


class CallFailed(Exception):
    """The measured call raised: a peer that overflows its stack on a long run, say."""


def _planned_calls(warmup: float, repeats: int) -> int:
    """Timed calls after the warm-up; 0 means the warm-up is the only sample."""
    if warmup >= SINGLE_CALL_AFTER_S:
        return 0
    if warmup < MORE_REPEATS_BELOW_S:
        return _more_repeats(repeats)
    return max(1, repeats if warmup < FEW_REPEATS_AFTER_S else min(3, repeats))


def _more_repeats(repeats: int) -> int:
    return 2 * repeats + 1


def repeat_policy(repeats: int) -> str:
    """_planned_calls in words, for the report."""
    return (
        f"median of {repeats} calls after one warm-up call ({_more_repeats(repeats)} calls when the warm-up "
        f"takes under {MORE_REPEATS_BELOW_S:g} s, {min(3, repeats)} when it takes {FEW_REPEATS_AFTER_S:g}–"
        f"{SINGLE_CALL_AFTER_S:g} s, the warm-up alone above {SINGLE_CALL_AFTER_S:g} s)"
    )


def median_of(samples: list[float]) -> float:
    ordered = sorted(samples)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def measure_together(calls: dict[str, Callable[[], Any]], repeats: int) -> dict[str, Timing | CallFailed]:
    """Times several calls that are to be compared, taking turns.

    On a shared machine the speed drifts while a run goes on; alternating the calls
    gives each the same conditions, so their ratio holds better than two separate
    measurements would. A call that raises is reported as its CallFailed.
    """
    gc.collect()
    collector_was_on = gc.isenabled()
    gc.disable()
    try:
        results: dict[str, Timing | CallFailed] = {}
        warmups: dict[str, float] = {}
        for name, call in calls.items():
            try:
                warmups[name] = _timed(call)
            except (KeyboardInterrupt, SystemExit):
                raise
            except BaseException as error:  # pyo3 panics derive from BaseException only
                results[name] = CallFailed(f"{type(error).__name__}: {error}")
        planned = {name: _planned_calls(warmup, repeats) for name, warmup in warmups.items()}
        samples: dict[str, list[float]] = {name: [] for name in warmups}
        for turn in range(max(planned.values(), default=0)):
            for name in warmups:
                if turn < planned[name]:
                    # The other calls' turns leave the caches cold; a short call would
                    # pay for that in full, so it is run once more untimed first.
                    if warmups[name] < REWARM_BELOW_S and len(calls) > 1:
                        _timed(calls[name])
                    samples[name].append(_timed(calls[name]))
    finally:
        if collector_was_on:
            gc.enable()
    for name, warmup in warmups.items():
        taken = samples[name] or [warmup]
        results[name] = Timing(median_s=median_of(taken), samples_s=taken, warmup_s=warmup)
    return {name: results[name] for name in calls}


def measure(call: Callable[[], Any], repeats: int) -> Timing:
    result = measure_together({"call": call}, repeats)["call"]
    if isinstance(result, CallFailed):
        raise result
    return result


@dataclasses.dataclass
class Series:
    """Time against input size, possibly cut short when it grows too slow."""

    sizes: list[int]
    timings: list[Timing]
    stopped: str | None

    def to_json(self) -> dict:
        return {
            "sizes": self.sizes,
            "median_s": [timing.median_s for timing in self.timings],
            "timings": [timing.to_json() for timing in self.timings],
            "stopped": self.stopped,
        }

    def exponent(self) -> float | None:
        """Growth exponent of the last step: 1 is linear, 2 quadratic."""
        if len(self.timings) < 2:
            return None
        (n0, n1), (t0, t1) = self.sizes[-2:], (self.timings[-2].median_s, self.timings[-1].median_s)
        if t0 <= 0 or t1 <= 0:
            return None
        return math.log(t1 / t0) / math.log(n1 / n0)

    def predict(self, size: int) -> float | None:
        exponent = self.exponent()
        if exponent is None:
            return None
        return self.timings[-1].median_s * (size / self.sizes[-1]) ** max(1.0, exponent)


def _bound(call: Callable[[Any], Any], argument: Any) -> Callable[[], Any]:
    return lambda: call(argument)


def run_series(
    make_input: Callable[[int], Any],
    calls: dict[str, Callable[[Any], Any]],
    sizes: list[int],
    repeats: int,
    limit_s: float,
    ceiling_s: float,
    progress: Callable[[str], None],
) -> dict[str, Series]:
    """Times every `calls[side](make_input(n))` for growing n, the sides taking turns.

    A side's series stops after its first point whose median passes `limit_s`, before a
    point that its growth so far predicts to take more than `ceiling_s`, or when its
    call fails; the other sides go on.
    """
    series = {side: Series(sizes=[], timings=[], stopped=None) for side in calls}
    for size in sizes:
        active = {}
        for side, call in calls.items():
            if series[side].stopped:
                continue
            predicted = series[side].predict(size)
            if predicted is not None and predicted > ceiling_s:
                series[side].stopped = (
                    f"stopped before {human_size(size)}: predicted {predicted:.0f} s "
                    f"(growth exponent {series[side].exponent():.2f})"
                )
                continue
            active[side] = call
        if not active:
            break
        data = make_input(size)
        measured = measure_together({side: _bound(call, data) for side, call in active.items()}, repeats)
        del data
        line = []
        for side, result in measured.items():
            if isinstance(result, CallFailed):
                series[side].stopped = f"fails at {human_size(size)}: {result}"
                line.append(f"{side} fails: {result}")
                continue
            series[side].sizes.append(size)
            series[side].timings.append(result)
            line.append(f"{side} {human_time(result.median_s)}")
            if result.median_s > limit_s:
                series[side].stopped = f"stopped at {human_size(size)}: {result.median_s:.1f} s passed the {limit_s:.0f} s limit"
        progress(f"{human_size(size):>8}: " + ", ".join(line))
    return series


def human_size(size: int) -> str:
    for unit, scale in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if size >= scale and size % scale == 0:
            return f"{size // scale} {unit}"
    return f"{size} B"


def human_time(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"
