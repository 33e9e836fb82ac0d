"""Corvane client: read telemetry from the Corvane X-Plane plug-in.

    from corvane import Client, Field

    with Client() as c:   # 127.0.0.1:49100, or the folder in $CORVANE_ROOT
        c.configure([Field("sim/flightmodel/position/elevation", hz=5, eps=0.1),
                     "sim/flightmodel2/engines/N1_percent[0:2]:hz=5:peak=max"])
        for msg in c:
            print(c.state.values())
"""

from .client import (DEFAULT_HOST, DEFAULT_PORT, DEFAULT_TOKEN, PORT_FILE, ROOT_ENV, TOKEN_ENV, AuthError, Client,
                     ConnectError, ConnectionLost, CorvaneError, PortFileError, RequestTimeout,
                     port_file_path, read_port_file, resolve_token)
from .fields import (FIELD_SYNTAX, Field, FieldError, FieldWarning, parse_fields, peak_code,
                     split_element, split_range, type_code)
from .protocol import (PEAK_ID_OFFSET, CfgAck, Disc, DiscRef, Disconnected, Error, Evt,
                       FieldAck, Hello, Ident, Message, Prof, ProfResult, ProtocolError, Tel,
                       Unknown, decode_line, encode_config, parse_json_line, type_name)
from .state import FieldView, State

__version__ = "0.2.1"

__all__ = [
    "AuthError", "CfgAck", "Client", "ConnectError", "ConnectionLost", "CorvaneError",
    "DEFAULT_HOST", "DEFAULT_PORT", "DEFAULT_TOKEN", "Disc", "DiscRef", "Disconnected", "Error",
    "Evt", "FIELD_SYNTAX", "Field", "FieldAck", "FieldError", "FieldView", "FieldWarning",
    "Hello", "Ident", "Message", "PEAK_ID_OFFSET", "PORT_FILE", "PortFileError", "Prof",
    "ProfResult", "ProtocolError", "ROOT_ENV", "RequestTimeout", "State", "TOKEN_ENV", "Tel",
    "Unknown", "decode_line", "encode_config", "parse_fields", "parse_json_line", "peak_code",
    "port_file_path", "read_port_file", "resolve_token", "split_element", "split_range",
    "type_code", "type_name",
]
