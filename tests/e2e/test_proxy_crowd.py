"""A crowd of players kept alive on one media proxy (proxy_server): 200 players, each on one
connection that it keeps for all its requests, fetch segments and playlists at once while slow
and silent connections come and go beside them. Every request must be answered whole, and no
player's connection may be closed under it: a player sees the same connection from its first
request to its last."""
import http.client
import os
import threading
import unittest

import proxy_fault_kit as kit

BUILD_DIR = os.environ["VEXARI_BUILD_DIR"]
PLAYERS = 200
REQUESTS = 10


class Player(threading.Thread):
    def __init__(self, origin, index, start):
        super().__init__(daemon=True)
        self.paths = ["/" + origin.url("/good.ts"), "/" + origin.url("/good.m3u8")]
        self.index = index
        self.start_gate = start
        self.expected_playlist = kit.playlist(origin.port).replace(b"http", b"http://localhost:8998/http")
        self.failures = []
        self.ports = set()
        self.answered = 0

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", kit.PROXY_PORT, timeout=120)
        self.start_gate.wait()
        try:
            for i in range(REQUESTS):
                path = self.paths[(self.index + i) % 2]
                try:
                    conn.request("GET", path)
                    response = conn.getresponse()
                    body = response.read()
                except (OSError, http.client.HTTPException) as e:
                    self.failures.append(f"request {i}: {e!r}")
                    return
                self.ports.add(conn.sock.getsockname()[1] if conn.sock else None)
                expected = kit.GOOD_BODY if path.endswith(".ts") else self.expected_playlist
                if response.status != 200 or body != expected:
                    self.failures.append(f"request {i}: status {response.status}, {len(body)} bytes")
                if (response.getheader("Connection") or "").lower() == "close":
                    self.failures.append(f"request {i}: the proxy closed the connection after it")
                self.answered += 1
        finally:
            conn.close()


class CrowdTest(unittest.TestCase):
    def test_two_hundred_kept_alive_players_see_no_dropped_connection(self):
        origin = kit.FaultOrigin()
        proxy = kit.ProxyProcess(BUILD_DIR, log_path=os.path.join(BUILD_DIR, "test_proxy_crowd.proxy.log"))
        slow = None
        try:
            start = threading.Event()
            players = [Player(origin, i, start) for i in range(PLAYERS)]
            for p in players:
                p.start()
            # Neighbours that send a header one byte a second, or nothing, are cut off meanwhile.
            slow = kit.SlowClients(40, silent=40, interval=1.0)
            start.set()
            for p in players:
                p.join(timeout=300)
            self.assertFalse([p.index for p in players if p.is_alive()], "players still waiting")
            failures = [f"player {p.index}: {f}" for p in players for f in p.failures]
            self.assertEqual(failures[:20], [])
            self.assertEqual(sum(p.answered for p in players), PLAYERS * REQUESTS)
            reconnected = [p.index for p in players if len(p.ports) != 1]
            self.assertEqual(reconnected, [], "players whose connection was closed and opened again")
        finally:
            if slow is not None:
                slow.stop()
            origin.close()
            proxy.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
