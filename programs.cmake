# ZYLInsMediaCheck: the media checker's console program.
add_executable(ZYLInsMediaCheck launcher/mediachecker/zyl_ins_media_check_main.cpp)
target_link_libraries(ZYLInsMediaCheck PRIVATE launcher)

# Orvalon: the launcher daemon.
add_executable(Orvalon launcher/core/orvalon_main.cpp)
target_link_libraries(Orvalon PRIVATE launcher)

# Lumivane: the tray program of a user's desktop session.
add_executable(Lumivane systray/lumivane_main.cpp)
target_link_libraries(Lumivane PRIVATE systray)
# libLumivane.so is found beside the program, in the build folder as where it
# is installed.
set_target_properties(Lumivane PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")
# Its icon, a PNG in the icon folder beside it (installed with it).
add_executable(lumivane_icon systray/lumivane_icon_main.cpp)
target_link_libraries(lumivane_icon PRIVATE systray)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/icons/vantorix-launcher.png
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:lumivane_icon> ${CMAKE_BINARY_DIR}/icons/vantorix-launcher.png
  DEPENDS lumivane_icon)
add_custom_target(lumivane_icon_png ALL DEPENDS ${CMAKE_BINARY_DIR}/icons/vantorix-launcher.png)
add_dependencies(Lumivane lumivane_icon_png)

# Tessmire: the per-user helper.
add_executable(Tessmire backbone/tessmire_main.cpp)
target_link_libraries(Tessmire PRIVATE backbone)

# Meridock: the communication hub of a user's session (the target has
# another name than its file: "Meridock" is the library of its module folder).
add_executable(MeridockProgram Sysweld/Meridock.m/meridock_main.cpp)
set_target_properties(MeridockProgram PROPERTIES OUTPUT_NAME Meridock)
# Its logins show the browser login panel (and the legacy one when chosen),
# and its cookie store reaches that browser through the panel's entry points:
# the only program that links them (the others link ZYLSysNoWebView).
target_link_libraries(MeridockProgram PRIVATE ZYLSysDlgWebViewEntryPoints ZYLSysDlg ZYLSysDlgWebView
  ${SYSWELD_LIBRARIES} platform_browser platform)
# meridock_scripted_login: Meridock with a scripted login panel, for the
# tests of its test mode.
if(ORVALON_TESTS)
  add_executable(meridock_scripted_login Sysweld/Meridock.m/meridock_scripted_login_main.cpp)
  target_link_libraries(meridock_scripted_login PRIVATE ${SYSWELD_LIBRARIES} platform)
endif()
# The hub's legacy login panel (chosen when ZYLSysDlgDisableWebView is set).
target_link_libraries(MeridockProgram PRIVATE ZYLSysDlg)

# TessmirePrompt: the helper's message box on the user's desktop, a program
# of its own beside Tessmire (platform/message_box.h).
add_executable(TessmirePrompt backbone/tessmire_prompt_main.cpp)
target_link_libraries(TessmirePrompt PRIVATE launcher platform PkgConfig::GTK3)
add_dependencies(Tessmire TessmirePrompt)

# list_installs_client: another program that lists the installations through
# libLumivane.so, loaded at run time, knowing only the public header.
if(ORVALON_TESTS)
  add_executable(list_installs_client systray/list_installs_client_main.cpp)
  target_include_directories(list_installs_client PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(list_installs_client PRIVATE ${CMAKE_DL_LIBS})
  # It links nothing of the library: the sanitizer's type checks, which name
  # the classes' type information, stay out of it.
  target_compile_options(list_installs_client PRIVATE -fno-sanitize=vptr)
endif()

# login_panel_window: opens the login window on a page, for its GUI test.
if(ORVALON_TESTS)
  add_executable(login_panel_window Sysweld/ZYLSysDlgWebView.m/login_panel_window_main.cpp)
  target_link_libraries(login_panel_window PRIVATE ZYLSysDlgWebView ${SYSWELD_LIBRARIES} ZYLSysNoWebView)
  # login_panel_cookies: the cookie exchange with the real engine.
  add_executable(login_panel_cookies Sysweld/ZYLSysDlgWebView.m/login_panel_cookies_main.cpp)
  target_link_libraries(login_panel_cookies PRIVATE ZYLSysDlgWebView ${SYSWELD_LIBRARIES} ZYLSysNoWebView)
  # The program's own sanitizer suppressions (JavaScriptCore's, see the file).
  target_compile_definitions(login_panel_window PRIVATE
    LOGIN_PANEL_UBSAN_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/Sysweld/ZYLSysDlgWebView.m/ubsan_gui.supp")
endif()

# legacy_panel: opens the legacy login panel, for its GUI test.
if(ORVALON_TESTS)
  add_executable(legacy_panel Sysweld/ZYLSysDlg.m/legacy_panel_main.cpp)
  target_link_libraries(legacy_panel PRIVATE ZYLSysDlg ${SYSWELD_LIBRARIES} ZYLSysNoWebView)
  target_compile_definitions(legacy_panel PRIVATE
    LOGIN_PANEL_UBSAN_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/Sysweld/ZYLSysDlgWebView.m/ubsan_gui.supp")
endif()

# fake_helper: a stand-in for the per-user helper that the user-extension
# tests start as a session's user.
if(ORVALON_TESTS)
  add_executable(fake_helper launcher/process/fake_helper_main.cpp)
  target_link_libraries(fake_helper PRIVATE backbone launcher)
endif()

# orvalon_worker_fault: Orvalon whose install worker throws, for the tests
# that show such a worker leaves no lock held.
if(ORVALON_TESTS)
  add_executable(orvalon_worker_fault launcher/functions/function_gate_fault_main.cpp)
  target_link_libraries(orvalon_worker_fault PRIVATE launcher)
endif()

# descriptor_report: a program that reports its own arguments, environment and
# open descriptors, for the tests of program starts.
if(ORVALON_TESTS)
  add_executable(descriptor_report platform/descriptor_report_main.cpp)
endif()

# launch_test_product: the program of the launch tests' installations, run
# as the interpreter of their scripts; it records the arguments it gets.
if(ORVALON_TESTS)
  add_executable(launch_test_product launcher/functions/launch_test_product_main.cpp)
  # A plain program: it starts at once, as an installation's would.
  target_compile_options(launch_test_product PRIVATE -fno-sanitize=all)
  target_link_options(launch_test_product PRIVATE -fno-sanitize=all)
endif()

# zyl_sys_trace_report: traces as its arguments ask, for the tests of the
# trace facility, which reads its configuration once per process.
if(ORVALON_TESTS)
  add_executable(zyl_sys_trace_report Sysweld/QALSysTS00.m/zyl_sys_trace_report_main.cpp)
  target_link_libraries(zyl_sys_trace_report PRIVATE ${SYSWELD_LIBRARIES} ZYLSysNoWebView platform)
endif()

# zyl_sys_watched_child: runs as a watched child, for the tests of the
# watched-process protocol.
if(ORVALON_TESTS)
  add_executable(zyl_sys_watched_child Sysweld/QALSysTS00.m/zyl_sys_watched_child_main.cpp)
  target_link_libraries(zyl_sys_watched_child PRIVATE ${SYSWELD_LIBRARIES} ZYLSysNoWebView platform)
endif()

# zyl_sys_nls_report: reports the national-language set-up it gets, for the
# tests of the supported-language table in an installed layout.
if(ORVALON_TESTS)
  add_executable(zyl_sys_nls_report Sysweld/QALSysTS00.m/zyl_sys_nls_report_main.cpp)
  target_link_libraries(zyl_sys_nls_report PRIVATE ${SYSWELD_LIBRARIES} ZYLSysNoWebView platform)
endif()

# backbone_test_server: the helper's pipe server with stand-in operations,
# for the tests that drive it from another process.
if(ORVALON_TESTS)
  add_executable(backbone_test_server backbone/backbone_test_server_main.cpp)
  target_link_libraries(backbone_test_server PRIVATE backbone)
endif()

if(ORVALON_TESTS)
  foreach(program meridock_scripted_login list_installs_client login_panel_window login_panel_cookies legacy_panel
                  fake_helper orvalon_worker_fault descriptor_report zyl_sys_trace_report zyl_sys_watched_child
                  zyl_sys_nls_report backbone_test_server launch_test_product)
    orvalon_link_as_test(${program})
  endforeach()
endif()

# Tests that start a real program find it through a compile definition that
# names the program's file, and are built after it.
# A ThreadSanitizer build makes only the programs its test command names: its
# test programs run the few tests that need no others.
function(orvalon_give_tests_program tests definition program)
  if(TARGET ${tests} AND TARGET ${program})
    target_compile_definitions(${tests} PRIVATE ${definition}="$<TARGET_FILE:${program}>")
    if(NOT ORVALON_TSAN)
      add_dependencies(${tests} ${program})
    endif()
  endif()
endfunction()

# The test targets are defined after this file is read, so the wiring runs
# deferred, at the end of the top-level directory.
function(orvalon_wire_tests)
  orvalon_give_tests_program(launcher_core_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(Sysweld_Meridock_m_tests MERIDOCK_BINARY MeridockProgram)
  orvalon_give_tests_program(Sysweld_Meridock_m_tests MERIDOCK_SCRIPTED_LOGIN_BINARY meridock_scripted_login)
  orvalon_give_tests_program(Sysweld_Meridock_m_tests TESSMIRE_BINARY Tessmire)
  orvalon_give_tests_program(launcher_process_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(launcher_web_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(launcher_process_tests FAKE_HELPER_BINARY fake_helper)
  orvalon_give_tests_program(launcher_process_tests TESSMIRE_BINARY Tessmire)
  orvalon_give_tests_program(launcher_web_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(launcher_web_tests FAKE_HELPER_BINARY fake_helper)
  orvalon_give_tests_program(launcher_web_tests TESSMIRE_BINARY Tessmire)
  orvalon_give_tests_program(launcher_web_tests FAULTY_ORVALON_BINARY orvalon_worker_fault)
  orvalon_give_tests_program(launcher_install_tests FAKE_HELPER_BINARY fake_helper)
  orvalon_give_tests_program(launcher_install_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(launcher_install_tests TESSMIRE_BINARY Tessmire)
  orvalon_give_tests_program(launcher_install_tests TESSMIRE_PROMPT_BINARY TessmirePrompt)
  orvalon_give_tests_program(launcher_functions_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(launcher_functions_tests FAKE_HELPER_BINARY fake_helper)
  orvalon_give_tests_program(platform_tests DESCRIPTOR_REPORT_BINARY descriptor_report)
  orvalon_give_tests_program(Sysweld_QALSysTS00_m_tests TRACE_REPORT_BINARY zyl_sys_trace_report)
  orvalon_give_tests_program(Sysweld_QALSysTS00_m_tests WATCHED_CHILD_BINARY zyl_sys_watched_child)
  orvalon_give_tests_program(Sysweld_QALSysTS00_m_tests NLS_REPORT_BINARY zyl_sys_nls_report)
  orvalon_give_tests_program(backbone_tests BACKBONE_TEST_SERVER backbone_test_server)
  orvalon_give_tests_program(systray_tests LUMIVANE_BINARY Lumivane)
  orvalon_give_tests_program(systray_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(systray_tests LUMIVANE_LIBRARY LumivaneListing)
  orvalon_give_tests_program(systray_tests LIST_INSTALLS_CLIENT list_installs_client)
  orvalon_give_tests_program(backbone_tests TESSMIRE_BINARY Tessmire)
  orvalon_give_tests_program(backbone_tests TESSMIRE_PROMPT_BINARY TessmirePrompt)
  orvalon_give_tests_program(backbone_tests ORVALON_BINARY Orvalon)
  orvalon_give_tests_program(backbone_tests FAKE_HELPER_BINARY fake_helper)
  orvalon_give_tests_program(backbone_tests MERIDOCK_BINARY MeridockProgram)
  orvalon_give_tests_program(launcher_functions_tests LUMIVANE_BINARY Lumivane)
  orvalon_give_tests_program(launcher_functions_tests LAUNCH_TEST_PRODUCT launch_test_product)
  orvalon_give_tests_program(launcher_install_tests LAUNCH_TEST_PRODUCT launch_test_product)
  orvalon_give_tests_program(backbone_tests LAUNCH_TEST_PRODUCT launch_test_product)
endfunction()
cmake_language(DEFER CALL orvalon_wire_tests)
