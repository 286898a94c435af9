import os

import numpy as np
import pytest


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("EXLATENT_FIT_HOST"):
        skip = pytest.mark.skip(reason="EXLATENT_FIT_HOST is not set (run through ctest)")
        for item in items:
            if "host" in item.fixturenames:
                item.add_marker(skip)


@pytest.fixture
def host(tmp_path):
    from tests import host as host_module

    def run(*args, **kwargs):
        return host_module.run(tmp_path, *args, **kwargs)
    return run


def three_groups(n_per_group=12, n_dim=2, seed=7):
    """Subjects around -2, 0 and 2 on every dimension, plus a few mixed ones."""
    rng = np.random.default_rng(seed)
    centres = np.repeat([-2.0, 0.0, 2.0], n_per_group)
    x = centres[:, None] + rng.normal(0.0, 0.7, (centres.size, n_dim))
    mixed = rng.choice([-2.0, 0.0, 2.0], (4, n_dim)) + rng.normal(0.0, 0.7, (4, n_dim))
    return np.vstack([x, mixed])


@pytest.fixture
def data():
    return three_groups()


@pytest.fixture
def api_host(tmp_path):
    if not os.environ.get("EXLATENT_API_HOST"):
        pytest.skip("EXLATENT_API_HOST is not set (run through ctest)")
    from tests import api_host as api_host_module

    def run(*args, **kwargs):
        return api_host_module.run(tmp_path, *args, **kwargs)
    return run
