"""FFT users of several modules called from several threads at once, in a fresh interpreter:
every module links the numeric code, whose plan cache the threads of a module share."""

import cold_threads


def test_fft_users_of_several_modules_plan_at_once_from_cold_caches(tmp_path):
    got = cold_threads.run("kernels", "threads", tmp_path)
    want = cold_threads.run("kernels", "sequential", tmp_path)
    cold_threads.assert_same(got, want)
