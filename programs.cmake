# ZYLInsMediaCheck: the media checker's console program.
add_executable(ZYLInsMediaCheck launcher/mediachecker/zyl_ins_media_check_main.cpp)
target_link_libraries(ZYLInsMediaCheck PRIVATE launcher)

# Orvalon: the launcher daemon.
add_executable(Orvalon launcher/core/orvalon_main.cpp)
target_link_libraries(Orvalon PRIVATE launcher)
# The core's tests start the real daemon and find it through ORVALON_BINARY.
# The test targets are defined after this file is read, so the wiring runs
# deferred, at the end of the top-level directory.
function(orvalon_wire_core_tests)
  if(TARGET launcher_core_tests)
    target_compile_definitions(launcher_core_tests PRIVATE ORVALON_BINARY="$<TARGET_FILE:Orvalon>")
    add_dependencies(launcher_core_tests Orvalon)
  endif()
endfunction()
cmake_language(DEFER CALL orvalon_wire_core_tests)

# fake_helper: a stand-in for the per-user helper that the user-extension
# tests start as a session's user; the tests find it through FAKE_HELPER_BINARY.
if(ORVALON_TESTS)
  add_executable(fake_helper launcher/process/fake_helper_main.cpp)
  target_link_libraries(fake_helper PRIVATE launcher)
  function(orvalon_wire_fake_helper)
    if(TARGET launcher_process_tests)
      target_compile_definitions(launcher_process_tests PRIVATE FAKE_HELPER_BINARY="$<TARGET_FILE:fake_helper>")
      add_dependencies(launcher_process_tests fake_helper)
    endif()
  endfunction()
  cmake_language(DEFER CALL orvalon_wire_fake_helper)
endif()
# The shared data's tests start the real daemon as well.
function(orvalon_wire_process_tests)
  if(TARGET launcher_process_tests)
    target_compile_definitions(launcher_process_tests PRIVATE ORVALON_BINARY="$<TARGET_FILE:Orvalon>")
    add_dependencies(launcher_process_tests Orvalon)
  endif()
endfunction()
cmake_language(DEFER CALL orvalon_wire_process_tests)
