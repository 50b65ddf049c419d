# Developer entry points. `make demo` installs the package and runs the example;
# `make test` builds the tarball and runs R CMD check with the test suite.
R ?= R
RSCRIPT ?= Rscript
PKG := Velmora
VERSION := $(shell sed -n 's/^Version: //p' DESCRIPTION)
TARBALL := $(PKG)_$(VERSION).tar.gz
CHECK_DIR := $(PKG).Rcheck

.PHONY: deps install demo build test unit readme document bench sanitizers valgrind build-bits races clean

# knitr and markdown build the vignettes (markdown's own HTML, no pandoc);
# future, future.apply and progressr serve chunked fits; depmixS4 (with
# Debian's Rsolnp, whose CRAN source does not build here) is a test's peer;
# generics carries the tidy(), glance() and augment() generics.
deps:
	$(RSCRIPT) tools/install-deps.R testthat knitr markdown future future.apply progressr Rsolnp depmixS4 generics

# Installs into the first writable library, creating the user library when
# the site library belongs to root; `make demo LIB=/path` installs there.
LIB = $(shell $(RSCRIPT) tools/writable-lib.R)
DEMO_DIR ?= demo-output

install: deps
	$(R) CMD INSTALL --preclean --no-multiarch -l "$(LIB)" .

demo: install
	mkdir -p $(DEMO_DIR)
	R_LIBS="$(LIB)" VELMORA_DEMO_DIR="$(DEMO_DIR)" $(RSCRIPT) inst/examples/demo.R
	@echo "plots written to $(DEMO_DIR)/"

build: deps
	$(R) CMD build --no-manual .

test: build
	_R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual $(TARBALL)
	@if grep -q -E '^Status: .*(ERROR|WARNING)' $(CHECK_DIR)/00check.log; then \
	  echo "R CMD check reported errors or warnings"; exit 1; fi

# The fast loop: the suite on the package installed in LIB (no deps, no
# tarball), without the long robustness, interrupt and chunked files.
UNIT_SKIP ?= robustness|interrupt|chunked
unit:
	$(R) CMD INSTALL --no-multiarch -l "$(LIB)" .
	R_LIBS="$(LIB)" $(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "$(PKG)", load_package = "installed", filter = "$(UNIT_SKIP)", invert = TRUE, stop_on_failure = TRUE)'

# Every R block of README.md, run top to bottom on the installed package.
readme:
	R_LIBS="$(LIB)" $(RSCRIPT) tools/check-readme.R README.md

document:
	$(RSCRIPT) tools/install-deps.R roxygen2
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

clean:
	rm -rf $(CHECK_DIR) $(TARBALL) $(DEMO_DIR) src/*.o src/*.so

bench:
	$(RSCRIPT) bench/run.R

sanitizers:
	bash tools/check-sanitizers.sh

valgrind:
	bash tools/valgrind-check.sh

# ThreadSanitizer over threaded fits, and a planted race that it must report.
races:
	bash tools/check-races.sh

# The same bits from R's flags, -O0 and -O3 -mavx2 -mfma.
build-bits:
	bash tools/check-build-bits.sh
