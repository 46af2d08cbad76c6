#!/usr/bin/env python3
"""A link with a round trip on loopback: listens on LISTEN_PORT and relays each connection to
127.0.0.1:TARGET_PORT, holding every byte half the round trip in each direction. A new
connection's first bytes wait one round trip more, as its handshake would; with RATE (bytes per
second, 0 for none) each direction is also held to that rate.
  delay_proxy.py LISTEN_PORT TARGET_PORT RTT_MS [RATE]
"""
import asyncio
import sys

CHUNK = 256 * 1024


async def pump(reader, writer, delay, not_before, rate):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        free_at = 0.0
        while True:
            arrived, data = await queue.get()
            due = max(arrived, not_before) + delay
            if rate:
                due = max(due, free_at)
                free_at = due + len(data) / rate if data else free_at
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(CHUNK)
            queue.put_nowait((loop.time(), data))
            if not data:
                break
    except ConnectionError:
        queue.put_nowait((loop.time(), b""))
    try:
        await sender
    except ConnectionError:
        pass


async def relay(client_reader, client_writer, target, rtt, rate):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_writer.close()
        return
    half = rtt / 2
    await asyncio.gather(
        pump(client_reader, server_writer, half, accepted + rtt, rate),
        pump(server_reader, client_writer, half, 0.0, rate),
    )
    for w in (client_writer, server_writer):
        w.close()


async def main():
    listen, target, rtt_ms = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    server = await asyncio.start_server(
        lambda r, w: relay(r, w, target, rtt_ms / 1000, rate), "127.0.0.1", listen,
        backlog=1024)
    print("relaying", listen, "to", target, "with", rtt_ms, "ms", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
