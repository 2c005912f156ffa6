# The approved portal origin must be an https origin of scheme and host only:
# no user information, port, path, trailing slash, query or fragment, and the
# scheme in lower case, as parsing and recomposing it yields.
if(NOT PELMAR_APPROVED_ORIGIN MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR
    "PELMAR_APPROVED_ORIGIN must be an https origin of scheme and host only "
    "(for example https://access.pelmar.example), not \"${PELMAR_APPROVED_ORIGIN}\"")
endif()
