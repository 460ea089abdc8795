# A resolver and rival publisher from another implementation, for the namespace test: it
# claims "Taken._zr._tcp.local.", then resolves "Dev" and the renamed "Taken (2)" that the
# responder under test publishes, printing what it found.
import socket
import sys
import time

from zeroconf import ServiceInfo, Zeroconf

zc = Zeroconf(interfaces=["127.0.0.1"])
rival = ServiceInfo("_zr._tcp.local.", "Taken._zr._tcp.local.", addresses=[socket.inet_aton("127.0.0.1")],
                    port=1234, properties={"rival": "yes"}, server="pyhost.local.")
zc.register_service(rival)
print("registered", flush=True)


def resolve(name):
    deadline = time.time() + 20
    while time.time() < deadline:
        info = zc.get_service_info("_zr._tcp.local.", name, timeout=2000)
        if info and info.port:
            return info
    return None


dev = resolve("Dev._zr._tcp.local.")
if not dev:
    print("no Dev", flush=True)
    sys.exit(1)
props = {k.decode(): (v or b"").decode() for k, v in dev.properties.items()}
print("dev", dev.port, dev.server, ",".join(socket.inet_ntoa(a) for a in dev.addresses),
      props.get("k", "-"), flush=True)
renamed = resolve("Taken (2)._zr._tcp.local.")
print("renamed", renamed.port if renamed else 0, flush=True)
zc.unregister_service(rival)
zc.close()
