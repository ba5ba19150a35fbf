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

# The tool directory, passed to the server as an absolute path. cjpeg-mod is
# built into it by CMake; the packaged tools are linked in under the names the
# server runs (Debian's pngquant serves as pngquant-mod).
TOOLS := $(abspath $(BUILD))/tools

tools: build
	ln -sfn /usr/bin/advpng "$(TOOLS)/advpng"
	ln -sfn /usr/bin/advdef "$(TOOLS)/advdef"
	ln -sfn /usr/bin/gifsicle "$(TOOLS)/gifsicle"
	ln -sfn /usr/bin/pngquant "$(TOOLS)/pngquant-mod"
	test -x "$(TOOLS)/cjpeg-mod"

run: tools
	exec $(BUILD)/imgpress -port $(PORT) -binDir "$(TOOLS)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
