# Sources of reflection, type descriptions and TypeOps (append paths relative to zoObject/).
list(APPEND ZOOBJECT_SOURCES)
list(APPEND ZOOBJECT_TESTS)
