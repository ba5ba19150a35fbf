# imgpress: the two commands of the README.
#   make run    install what is missing, build, assemble the tool directory, start on port 8080
#   make test   install what is missing, build, run the whole test suite
# Both are idempotent and work from a clean clone.

BUILD ?= build
JOBS  ?= $(shell nproc)
PORT  ?= 8080

.PHONY: run test deps build tools clean

deps:
	@./scripts/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The tool directory, passed to the server as an absolute path. CMake builds
# cjpeg-mod into it and links the packaged tools in beside it.
TOOLS := $(abspath $(BUILD))/tools

tools: build
	@for t in advpng advdef gifsicle pngquant-mod cjpeg-mod; do \
	  test -x "$(TOOLS)/$$t" || { echo "tool directory lacks $$t" >&2; exit 1; }; done

run: tools
	exec $(BUILD)/imgpress -port $(PORT) -binDir "$(TOOLS)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
