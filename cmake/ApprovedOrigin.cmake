# The approved portal origin must be an https origin of scheme and host only:
# no user information, port, path, trailing slash, query or fragment, and the
# scheme in lower case, as parsing and recomposing it yields.
if(NOT PELMAR_APPROVED_ORIGIN MATCHES "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR
    "PELMAR_APPROVED_ORIGIN must be an https origin of scheme and host only "
    "(for example https://access.pelmar.example), not \"${PELMAR_APPROVED_ORIGIN}\"")
endif()

# The host must be a DNS name the organisation's portal can hold a certificate
# for, reached the same way from every desktop: each refusal says why.
string(REGEX REPLACE "^https://" "" _pelmar_host "${PELMAR_APPROVED_ORIGIN}")
string(TOLOWER "${_pelmar_host}" _pelmar_host)
set(_pelmar_origin_refusal "")
if(_pelmar_host MATCHES "\\.\\.")
  # a..b: no name resolves to it.
  set(_pelmar_origin_refusal "an empty label (two dots in a row)")
elseif(_pelmar_host STREQUAL "localhost" OR _pelmar_host MATCHES "\\.localhost$")
  # Every desktop would reach itself, never the portal.
  set(_pelmar_origin_refusal "a loopback name, which each desktop resolves to itself")
elseif(_pelmar_host MATCHES "^[0-9.]+$")
  # 10.0.0.5 or 1234: an address (1234 is 0.0.4.210 to the resolver), which
  # changes with the network and holds no certificate of a name.
  set(_pelmar_origin_refusal "an IP address, not a DNS name")
elseif(_pelmar_host MATCHES "(^|\\.)[0-9]+$")
  # A top-level label is never all digits: such a name is read as an address.
  set(_pelmar_origin_refusal "an all-numeric last label, which resolvers read as an address")
else()
  string(REPLACE "." ";" _pelmar_labels "${_pelmar_host}")
  foreach(_pelmar_label IN LISTS _pelmar_labels)
    string(LENGTH "${_pelmar_label}" _pelmar_label_length)
    if(_pelmar_label_length GREATER 63)
      set(_pelmar_origin_refusal "a label longer than 63 characters, which DNS cannot carry")
    elseif(_pelmar_label MATCHES "^-|-$")
      set(_pelmar_origin_refusal "a label that starts or ends with a hyphen, which no DNS name has")
    endif()
  endforeach()
  string(LENGTH "${_pelmar_host}" _pelmar_host_length)
  if(_pelmar_host_length GREATER 253)
    set(_pelmar_origin_refusal "a name longer than 253 characters, which DNS cannot carry")
  endif()
endif()
if(NOT _pelmar_origin_refusal STREQUAL "")
  message(FATAL_ERROR
    "PELMAR_APPROVED_ORIGIN must name the portal by a DNS name; \"${PELMAR_APPROVED_ORIGIN}\" has "
    "${_pelmar_origin_refusal}")
endif()
