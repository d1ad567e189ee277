# The fuzz targets and what each links: shared by the libFuzzer build (fuzz/) and
# by the corpus replay of the ordinary test build (tests/fuzz_replay/).
set(TESSARO_FUZZ_TARGETS channel update settings image)
set(TESSARO_FUZZ_LIBS_channel tessaro_device tessaro_sim Qt6::Core)
set(TESSARO_FUZZ_LIBS_update tessaro_update tessaro_sim Qt6::Core)
set(TESSARO_FUZZ_LIBS_settings tessaro_settings tessaro_placement Qt6::Widgets)
set(TESSARO_FUZZ_LIBS_image tessaro_image)
set(TESSARO_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
