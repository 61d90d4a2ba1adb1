# Two commands do everything on a fresh Debian 12 or 13 machine:
#   make run    install what is missing, build, start the program
#   make test   install what is missing, build, run every test
# and one lets a newcomer try the program without the 1.8 GB networks:
#   make try    install what is missing, build, start the program on the tests' small stand-in networks, past the
#               set-up wizard, with settings of its own (scripts/try.sh)
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build run try test bench clean

all: build

setup:
	scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)

try: build
	scripts/try.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
