// Why the HTTP client refuses a server's answer that it received in full: a redirect
// it cannot follow, or a body whose length the header states wrongly. The network layer
// returns these; the texts of their boxes live with the plug-in's other messages.
#pragma once

enum class HttpRefusal {
    NONE,                    // nothing refused
    LOCATION_EMPTY,          // a redirect whose Location field is empty
    LOCATION_NOT_HTTP,       // a redirect to another scheme (https:// among them)
    LOCATION_BAD_PORT,       // a redirect to a port outside 1 ... 65535 or not a number
    LOCATION_TOO_LONG,       // a redirect to a URL longer than the client takes
    LOCATION_UNUSABLE,       // a redirect to something that is no URL (no host, say)
    CONTENT_LENGTH_INVALID,  // Content-Length not a number, or fields that disagree
};
