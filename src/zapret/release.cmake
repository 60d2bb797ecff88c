# Release discovery, download and installation.
target_sources(vantrel_zapret PRIVATE ${CMAKE_CURRENT_LIST_DIR}/errors.h)
