# Sourced by scripts/fuzz.sh, scripts/sanitize.sh and scripts/check_build_flags.py: how the two
# instrumented builds are configured, in one place.
# `make fuzz`: clang (libFuzzer needs it), every target instrumented.
FUZZ_CMAKE_ARGS=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14
                 -DCMAKE_CXX_COMPILER=clang++-14 -DMNERA_FUZZ=ON -DMNERA_WERROR=OFF)
# `make sanitize`: the default compiler with AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_CMAKE_ARGS=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMNERA_SANITIZE=ON)
