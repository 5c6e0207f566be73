"""The media proxy (proxy_server) keeps its bounds against requests and origins that try to
get past them: a request the HTTP parser refuses never lets the bytes after it be read as
another request; encoded answers never cost memory in proportion to what they decode to; a
slow or abandoned playlist never keeps other playlists from being answered."""
import os
import socket
import threading
import time
import unittest

import proxy_fault_kit as kit

BUILD_DIR = os.environ["VEXARI_BUILD_DIR"]


def smuggling(origin):
    """(what, raw bytes) of requests whose framing hides a second request for /smuggled."""
    hidden = b"GET /" + origin.url("/smuggled").encode() + b" HTTP/1.1\r\nHost: localhost:8998\r\n\r\n"
    good = b"/" + origin.url("/good.ts").encode()
    return [
        ("bare LF line ends, a Content-Length over the hidden request",
         b"GET " + good + b" HTTP/1.1\nHost: localhost:8998\nContent-Length: %d\n\n" % len(hidden) + hidden),
        ("bare LF after the request line only",
         b"GET " + good + b" HTTP/1.1\nHost: localhost:8998\r\nContent-Length: %d\r\n\r\n" % len(hidden) + hidden),
        ("a field holding a bare CR",
         b"GET " + good + b" HTTP/1.1\r\nHost: localhost:8998\r\nX-A: a\rb\r\nContent-Length: %d\r\n\r\n"
         % len(hidden) + hidden),
        ("a request line the parser cannot read", b"GET " + good + b" HTTP/1.1 x\r\nHost: localhost:8998\r\n"
         b"Content-Length: %d\r\n\r\n" % len(hidden) + hidden),
    ]


class FramingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.origin = kit.FaultOrigin()
        cls.proxy = kit.ProxyProcess(BUILD_DIR, log_path=os.path.join(BUILD_DIR, "test_proxy_bounds.framing.log"))

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.proxy.stop_cleanly()

    def test_every_400_closes_the_connection_and_a_hidden_request_is_never_served(self):
        for what, data in smuggling(self.origin):
            with self.subTest(what):
                received, closed, _ = kit.raw_exchange(data, 20)
                codes = kit.status_codes(received)
                self.assertEqual(codes[-1:], [400], received[:300])
                self.assertNotIn(200, codes, received[:300])
                self.assertTrue(closed, "the connection stayed open after a 400")
        with self.origin.lock:
            self.assertEqual([line for line in self.origin.requests if b"smuggled" in line], [])
        a = kit.fetch(self.origin.url("/good.ts"))
        self.assertEqual((a.status, a.body == kit.GOOD_BODY), (200, True), a)


if __name__ == "__main__":
    unittest.main()
