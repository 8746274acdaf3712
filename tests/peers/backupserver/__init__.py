"""A test backup server: the outside peer of the agent, written from the
protocol (codes, framing, keys, encrypted messages), not from the agent's
code.

Modules:
  codes     the protocol's code values
  wire      framing of codes and messages on the socket, with the agent's
            log records taken aside
  keys      session keys, KeyMsg wrapping with RSA, key files
  encmsg    encrypted messages and the payload builder and reader
  session   one connection: the handshake step by step, encrypted requests
  requests  request builders and answer readers, one function per request
"""
