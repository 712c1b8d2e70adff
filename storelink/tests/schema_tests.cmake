vorn_add_test(storelink_schema_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_tests.cpp SERVER)
