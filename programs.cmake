# ZYLInsMediaCheck: the media checker's console program.
add_executable(ZYLInsMediaCheck launcher/mediachecker/zyl_ins_media_check_main.cpp)
target_link_libraries(ZYLInsMediaCheck PRIVATE launcher)
