vorn_add_test(storelink_schema_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_tests.cpp SERVER)
if(TARGET storelink_schema_tests)
  # The family template script, which one test runs with psql.
  target_compile_definitions(storelink_schema_tests PRIVATE
    VORN_TEMPLATE_SQL="${CMAKE_CURRENT_LIST_DIR}/../sql/vorn_template.sql")
endif()
