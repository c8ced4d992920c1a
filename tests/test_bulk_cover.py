"""Which cases of a test marked bulk run under --bulk-cover (tests/conftest.py): every
value of each parameter at least once, in as few cases as the largest parameter has
values, with the values of the others rotating instead of riding along with one."""

import collections
import itertools
from types import SimpleNamespace

import pytest

from conftest import covering_cases


def grid(**parameters) -> list:
    """Stand-ins for the items of a test parametrized over every combination."""
    names = list(parameters)
    return [SimpleNamespace(callspec=SimpleNamespace(params=dict(zip(names, combination))))
            for combination in itertools.product(*parameters.values())]


@pytest.mark.parametrize("parameters", [
    {"context": range(6), "rule_set": ["r50k", "cl100k", "o200k"]},
    {"kind": range(7), "rank_file": range(4)},
    {"name": range(12), "add_special_tokens": [False, True], "pair": [True, False]},
    {"name": range(4)},
], ids=["6x3", "7x4", "12x2x2", "one-parameter"])
def test_every_value_runs_in_as_few_cases_as_the_largest_parameter_has_values(parameters):
    cases = grid(**parameters)
    chosen = [cases[i].callspec.params for i in sorted(covering_cases(cases))]
    assert len(chosen) == max(len(values) for values in parameters.values())
    for name, values in parameters.items():
        counts = collections.Counter(params[name] for params in chosen)
        assert set(counts) == set(values), name
        # Rotating: no value of a smaller parameter runs more than its share, rounded up.
        assert max(counts.values()) == -(-len(chosen) // len(values)), name
