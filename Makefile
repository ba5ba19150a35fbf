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

# Started through sudo, the server runs as the user who invoked sudo: it
# admits only its own user's processes (and root's), so the desktop user's
# browser and front end must share its uid. The build stays root's; the
# server only reads the binary and the tools. Started as root directly, it
# runs as root.
run: tools
	@if [ "$$(id -u)" = 0 ] && [ -n "$${SUDO_UID:-}" ] && [ "$${SUDO_UID}" != 0 ]; then \
	  echo "started through sudo: running the server as $${SUDO_USER:-uid $$SUDO_UID}"; \
	  for d in /tmp/backup /tmp/thumbnail /tmp/work /tmp/record.db; do \
	    if [ -e "$$d" ] && ! setpriv --reuid="$$SUDO_UID" --regid="$$SUDO_GID" --init-groups test -w "$$d"; then \
	      echo "warning: $$d belongs to another user (an earlier run as root?); compressions, thumbnails or the record there will fail" >&2; fi; \
	  done; \
	  exec setpriv --reuid="$$SUDO_UID" --regid="$$SUDO_GID" --init-groups -- \
	    $(BUILD)/imgpress -port $(PORT) -binDir "$(TOOLS)"; \
	fi; \
	exec $(BUILD)/imgpress -port $(PORT) -binDir "$(TOOLS)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
