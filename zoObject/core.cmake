# Sources of the runtime core (append paths relative to zoObject/).
list(APPEND ZOOBJECT_SOURCES)
list(APPEND ZOOBJECT_TESTS)
