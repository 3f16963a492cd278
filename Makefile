PY := .venv/bin/python

.PHONY: setup test demo bench clean

setup:
	@bash tools/setup.sh

test: setup
	@bash tools/check_format.sh
	$(PY) -m pytest -q
	@bash tools/sanitize.sh

demo: setup
	$(PY) examples/assess_loop.py

bench: setup
	@for b in bench/bench_*.py; do echo "== $$b"; $(PY) $$b || exit 1; done

clean:
	rm -rf build build-asan .venv
