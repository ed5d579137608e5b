# The two commands of the project. Both install what is missing first.
.PHONY: run test deps build bench fuzz

deps:
	@bash scripts/install-deps.sh

build: deps
	@bash scripts/build.sh build

run: build
	@bash scripts/run.sh

test: deps
	@bash scripts/test.sh

# One table of every benchmark: figure, comparison from the same run, goal.
bench: build
	@scripts/with-test-env.sh /usr/bin/python3 bench/bench_table.py build

# Every fuzz target at once for FUZZ_MINUTES minutes each (default 10).
FUZZ_MINUTES ?= 10
fuzz: deps
	@bash scripts/fuzz.sh $$(( $(FUZZ_MINUTES) * 60 ))
