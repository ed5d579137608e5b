# The two commands of the project. Both install what is missing first.
.PHONY: run test deps build bench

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
