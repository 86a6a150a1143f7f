#!/usr/bin/env python3
"""A slow link on loopback: relays TCP connections from 127.0.0.1:PORT to 127.0.0.1:TARGET and
paces what flows back to the client, so that a patch run of a few megabytes lasts long enough
to be seen. Prints "slowlink: 127.0.0.1:PORT -> 127.0.0.1:TARGET".
"""
import argparse
import asyncio
import sys
import time


async def pump(reader, writer, rate):
    started = time.monotonic()
    sent = 0
    try:
        while True:
            data = await reader.read(16384)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            sent += len(data)
            if rate > 0:
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    await asyncio.sleep(ahead)
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def serve(port, target, rate):
    async def relay(client_reader, client_writer):
        print("slowlink: connection from %s:%d" % client_writer.get_extra_info("peername")[:2], flush=True)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, 0), pump(server_reader, client_writer, rate))

    server = await asyncio.start_server(relay, "127.0.0.1", port)
    print("slowlink: 127.0.0.1:%d -> 127.0.0.1:%d" % (port, target), flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--rate", type=int, default=0, help="bytes per second towards the client; 0: no limit")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.port, args.target, args.rate))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
