# libvncclient is the reference decoder; ISA-L and zlib give the two floors.
pkg_check_modules(VNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
target_link_libraries(rfb_replay_bench PRIVATE PkgConfig::VNCCLIENT PkgConfig::ISAL ZLIB::ZLIB)
target_compile_definitions(rfb_replay_bench PRIVATE QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
