# The two commands of the project. Both install what is missing first.
.PHONY: run test deps build bench fuzz

deps:
	@bash scripts/install-deps.sh

build: deps
	@bash scripts/build.sh build

run: build
	./build/app/quillfern

test: deps
	@bash scripts/test.sh

bench: build
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# Every fuzz target at once for FUZZ_MINUTES minutes each (default 10).
FUZZ_MINUTES ?= 10
fuzz: deps
	@bash scripts/fuzz.sh $$(( $(FUZZ_MINUTES) * 60 ))
