"""GStreamer's HLS client reading one address to its end: prints {"s0": n, "s1": m}, the
buffers each parsed elementary stream handed on (one per packet), and exits 0 at the end of
the stream, 1 on an error (printed) or after the time limit.

    python3 gst_packets.py URL [SECONDS]
"""
import json
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    url = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 120
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "souphttpsrc name=src ! hlsdemux ! parsebin name=p "
        "p. ! queue ! fakesink name=s0 sync=false signal-handoffs=true "
        "p. ! queue ! fakesink name=s1 sync=false signal-handoffs=true")
    pipeline.get_by_name("src").set_property("location", url)
    counts = {"s0": 0, "s1": 0}
    for name in counts:
        pipeline.get_by_name(name).connect("handoff", lambda sink, buffer, pad, n=name: counts.__setitem__(
            n, counts[n] + 1))
    pipeline.set_state(Gst.State.PLAYING)
    message = pipeline.get_bus().timed_pop_filtered(int(seconds * Gst.SECOND),
                                                    Gst.MessageType.EOS | Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    print(json.dumps(counts))
    if message is None:
        print(f"no end within {seconds} s", file=sys.stderr)
        return 1
    if message.type == Gst.MessageType.ERROR:
        error, debug = message.parse_error()
        print(f"{error.message}: {debug}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
