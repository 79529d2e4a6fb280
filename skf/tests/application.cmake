# The application object (PIN policy, containers) and the SKF file layer
# against the virtual token, bus 23: addresses 1-59 without a display (the
# dialog library cannot start GTK there), 60 on under the prompt test's own
# Xvfb.  The two-process file test runs a peer program on the same token;
# the container deletion's signal goes to a private session bus.  The file
# tests take over the transport's pause (TransportPause.h).
if(COMMAND brio_vtoken_gtest)
  add_executable(skf_application_files_peer ${CMAKE_CURRENT_LIST_DIR}/application_files_peer.cpp)
  target_link_libraries(skf_application_files_peer PRIVATE brio_skf)
  brio_vtoken_gtest(skf_application_pin_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_application_pin_vtoken.cpp
    LIBS brio_skf brio_skf_test_dbus OpenSSL::Crypto
    LABELS skf
    PROPERTIES ENVIRONMENT "DISPLAY=" TIMEOUT 120)
  brio_vtoken_gtest(skf_application_files_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_application_files_vtoken.cpp ${CMAKE_CURRENT_LIST_DIR}/TransportPause.cpp
    LIBS brio_skf OpenSSL::Crypto
    LABELS skf
    PROPERTIES ENVIRONMENT "DISPLAY=" TIMEOUT 300)
  target_compile_definitions(skf_application_files_test PRIVATE
    SKF_APPLICATION_FILES_PEER="$<TARGET_FILE:skf_application_files_peer>")
  add_dependencies(skf_application_files_test skf_application_files_peer)
  # The largest file is written whole: 3,072 chunk writes, after each of
  # which the virtual token stores its whole state (the 786 KB object with
  # it) before it answers, so no round of it can go.  Measured under the
  # sanitizers: 120 s at load 7 to 11 (529 s at load 25 when the token
  # stored its state a third slower); plain 35 s.  Its own limit is over
  # twice the slowest seen.
  # The sweeps of two faults (one test per kind of first fault) set up, cut
  # and look at the token again for each of up to about 310 runs.  Measured under
  # the sanitizers: at most 96 s beside a second sanitizer suite, 254 s
  # beside two (24 test processes on 8 cores); plain 8 to 30 s.  Their limit
  # is over three times the slowest seen.
  set(largest_timeout ${CMAKE_CURRENT_BINARY_DIR}/skf_application_files_test_timeouts.cmake)
  file(WRITE ${largest_timeout}
    "list(FIND skf_application_files_test_TESTS ApplicationTest.LargestObjectFillsTheRecordsThirtyTwoFiles at)\n"
    "if(at GREATER -1)\n"
    "  set_tests_properties(ApplicationTest.LargestObjectFillsTheRecordsThirtyTwoFiles PROPERTIES TIMEOUT 1200)\n"
    "endif()\n"
    "foreach(test IN LISTS skf_application_files_test_TESTS)\n"
    "  if(test MATCHES \"^(FirstFaults/RewriteSweepTest|Rebuilds/ShortRecordFileTest)[.]\")\n"
    "    set_tests_properties(\${test} PROPERTIES TIMEOUT 900)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${largest_timeout})
  # The file layer against a model under random faults (bus 20): calls made
  # through skf.h by an application process that the virtual token may kill.
  add_executable(skf_file_model_peer ${CMAKE_CURRENT_LIST_DIR}/file_model_peer.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/TransportPause.cpp)
  target_include_directories(skf_file_model_peer PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(skf_file_model_peer PRIVATE brioskf-enterprise)
  brio_vtoken_gtest(skf_file_model_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_file_model_vtoken.cpp
    LIBS brio_skf vtoken_core OpenSSL::Crypto
    LABELS skf
    PROPERTIES ENVIRONMENT "DISPLAY=" TIMEOUT 600)
  target_compile_definitions(skf_file_model_test PRIVATE
    SKF_FILE_MODEL_PEER="$<TARGET_FILE:skf_file_model_peer>")
  add_dependencies(skf_file_model_test skf_file_model_peer)
  brio_vtoken_gtest(skf_application_prompt_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_application_prompt_vtoken.cpp
    LIBS brio_skf brio_skf_test_xvfb
    LABELS skf
    PROPERTIES TIMEOUT 120)
endif()
