# The updater's installation and relaunch: the small parts as unit tests; installs of signed
# squashfs images over fixture install folders with the real unsquashfs and the update copier.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/update/install/install.hpp)
  set(UPDATE_INSTALL_TEST_DIR ${CMAKE_CURRENT_LIST_DIR}/update_install)
  tovrane_add_test(update_install_unit
    SOURCES ${UPDATE_INSTALL_TEST_DIR}/unit_test.cpp
    LIBS tovrane_core
    LABELS unit)
  add_dependencies(update_install_unit tovrane tovrane-apply-update)
  tovrane_add_test(update_install
    COST 15
    SOURCES ${UPDATE_INSTALL_TEST_DIR}/install_test.cpp
    LIBS tovrane_core
    LABELS unit)
  add_dependencies(update_install tovrane tovrane-apply-update)
  # The copier as root over root-owned install folders (skipped without root).
  tovrane_add_test(update_apply_root
    COST 40
    SOURCES ${UPDATE_INSTALL_TEST_DIR}/apply_root_test.cpp
    LIBS tovrane_core
    LABELS unit
    # Each case installs a signed image, a while under the sanitizers: shards side by side.
    SHARDS 3)
  add_dependencies(update_apply_root tovrane tovrane-apply-update)
  # The download command's files and the signature fetched from the stand-in release servers.
  tovrane_add_test(update_install_download
    COST 25
    SOURCES ${UPDATE_INSTALL_TEST_DIR}/download_road_test.cpp ${UPDATE_FIXTURE_SOURCES}
    LIBS tovrane_core cpp-httplib
    LABELS unit)
  add_dependencies(update_install_download tovrane tovrane-apply-update)
endif()

# The installed program: `cmake --install` into a temporary prefix, started from there.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/update/install/install.hpp)
  tovrane_add_test(update_installed_e2e
    SOURCES ${UPDATE_INSTALL_TEST_DIR}/installed_e2e_test.cpp
    LIBS tovrane_core PkgConfig::FMT
    LABELS e2e
    OWN_NETWORK
    COST 60)
  add_dependencies(update_installed_e2e tovrane tovrane-apply-update tovrane-invoke)
endif()
