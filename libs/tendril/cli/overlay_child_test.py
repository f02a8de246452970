#!/usr/bin/env python3
"""The agent-cursor overlay process, driven as its client drives it.

Each test starts the `tendril` program (TENDRIL_PROGRAM) with the protocol marker, the socket
variable and a first control on standard input, over a desktop scene and a library home in a
temporary folder, then sends controls over the session's Unix-domain socket with Python's
socket module and socat, and reads what was drawn from the frame log beside the scene.
"""

import json
import math
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.environ.get("TENDRIL_PROGRAM", "")
ACK = b"\x01"
# Generous bounds for a loaded machine; every wait ends as soon as its condition holds.
PATIENCE = 20.0

MAIN_SCREEN = {"number": 1, "frame": [0, 0, 1440, 900], "visible_frame": [0, 0, 1440, 875],
               "refresh": 60}
DISPLAY = {"id": 1, "bounds": [0, 0, 1440, 900], "scale": 1, "main": True}
# The visible frame of MAIN_SCREEN in top-left coordinates (below a 25-point menu bar).
VISIBLE = (0, 25, 1440, 875)


def fnv1a64(data, state=0xCBF29CE484222325):
    for byte in data:
        state = ((state ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return state


def socket_path(home, session, agent=None):
    name = ".cursor-overlay-%016x" % fnv1a64((home + session + "v2").encode())
    if agent is not None:
        name += "-%016x" % fnv1a64((home + agent + "agent").encode())
    name += ".sock"
    joined = os.path.join(home, name)
    if len(joined.encode()) >= 100:
        return os.path.join("/tmp/tendril-%d" % os.geteuid(), name)
    return joined


def wait_for(condition, what, timeout=PATIENCE):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def present(session, destination, agent=None, **instruction):
    control = {"action": "present", "session_id": session,
               "instruction": dict({"destination": {"x": destination[0], "y": destination[1]},
                                    "click": False}, **instruction)}
    if agent is not None:
        control["agent_id"] = agent
    return control


def fixed_travel(ms, dwell=0):
    return {"travel_min_ms": ms, "travel_max_ms": ms, "dwell_ms": dwell}


class Desk:
    """A scene, a library home and the overlay processes started over them."""

    def __init__(self, scene=None, home_name="home"):
        self.dir = tempfile.mkdtemp(prefix="overlay-")
        self.home = os.path.join(self.dir, home_name)
        os.mkdir(self.home, 0o700)
        self.scene_file = os.path.join(self.dir, "desk.json")
        self.scene = scene or {"displays": [DISPLAY], "screens": [MAIN_SCREEN]}
        self.write_scene()
        self.children = []

    def write_scene(self, **changes):
        self.scene.update(changes)
        self.replace(self.scene_file, json.dumps(self.scene))

    @staticmethod
    def replace(path, text, mode=0o644):
        temporary = path + ".new"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as out:
            out.write(text)
        os.replace(temporary, path)

    def session(self, session, **overlay):
        folder = os.path.join(self.home, "sessions", session)
        os.makedirs(folder, mode=0o700, exist_ok=True)
        manifest = {"id": session, "created_at": 1,
                    "cursor_overlay": dict({"enabled": True}, **overlay)}
        self.replace(os.path.join(folder, "session.json"), json.dumps(manifest), 0o600)
        return manifest

    def end_session(self, session):
        path = os.path.join(self.home, "sessions", session, "session.json")
        with open(path) as f:
            manifest = json.load(f)
        manifest["ended_at"] = 2
        self.replace(path, json.dumps(manifest), 0o600)

    def environment(self, scene_file=None, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TENDRIL_")}
        env.update({"TENDRIL_HOME": self.home, "PELTO_DESKTOP_SCENE": scene_file or self.scene_file})
        env.update(extra)
        return env

    def start(self, control, socket=None, scene_file=None, stdin=None, **extra):
        """Starts a child as the client does; `socket` None derives the session's path."""
        if socket is None:
            socket = socket_path(self.home, control["session_id"], control.get("agent_id"))
        env = self.environment(scene_file, TENDRIL_CURSOR_OVERLAY_CHILD="v2",
                               TENDRIL_CURSOR_OVERLAY_SOCKET=socket, **extra)
        child = Child(socket, env, control if stdin is None else stdin)
        self.children.append(child)
        return child

    def frames(self, scene_file=None):
        stem = os.path.splitext(scene_file or self.scene_file)[0]
        out = []
        try:
            with open(stem + ".overlay.jsonl") as log:
                for line in log:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        break  # the line being written
        except FileNotFoundError:
            pass
        return out

    def close(self):
        for child in self.children:
            child.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Child:
    def __init__(self, path, env, first):
        self.path = path
        data = first if isinstance(first, bytes) else compact(first).encode()
        self.proc = subprocess.Popen([PROGRAM], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     cwd="/", env=env)
        self.proc.stdin.write(data)
        self.proc.stdin.close()

    def ready(self):
        """The client's readiness probe: a connection that sends nothing."""
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(self.path)
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def wait_ready(self):
        wait_for(lambda: self.ready() or self.proc.poll() is not None, "the overlay socket")
        if self.proc.poll() is not None:
            raise AssertionError("the overlay process ended: " + self.proc.stderr.read().decode())
        return time.monotonic()

    def exchange(self, data, half_close=True):
        """One connection: the bytes written, then what comes back before it closes."""
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(PATIENCE)
        conn.connect(self.path)
        conn.sendall(data if isinstance(data, bytes) else compact(data).encode())
        if half_close:
            conn.shutdown(socket.SHUT_WR)
        reply = conn.recv(16)
        conn.close()
        return reply

    def finish(self):
        rc = self.proc.wait(timeout=PATIENCE)
        return rc, self.proc.stderr.read().decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()


class OverlayTestCase(unittest.TestCase):
    def setUp(self):
        if not PROGRAM:
            self.fail("TENDRIL_PROGRAM names no program")

    def desk(self, **kwargs):
        desk = Desk(**kwargs)
        self.addCleanup(desk.close)
        return desk

    def disable(self, desk, child, session):
        self.assertEqual(child.exchange({"action": "disable", "session_id": session}), ACK)
        self.assertEqual(child.finish()[0], 0)

    @staticmethod
    def runs(frames):
        """The frames drawn inside runs, by run number."""
        out = {}
        for frame in frames:
            if frame.get("run"):
                out.setdefault(frame["run"]["n"], []).append(frame)
        return out

    @staticmethod
    def window(frame, name):
        return next((w for w in frame["windows"] if w["name"] == name), None)

    def wait_run(self, desk, n, scene_file=None):
        """The frames of run `n` once a frame after it shows it has ended."""
        def done():
            frames = desk.frames(scene_file)
            runs = self.runs(frames)
            if n in runs and any(f["t"] > runs[n][-1]["t"] and not f.get("run") for f in frames):
                return runs[n]
            return None
        return wait_for(done, "run %d" % n)

    def assert_tip(self, frame, point):
        tip = frame["pointer"]["tip"]
        self.assertAlmostEqual(tip[0], point[0], places=6)
        self.assertAlmostEqual(tip[1], point[1], places=6)


class StartUp(OverlayTestCase):
    def test_without_the_marker_nothing_is_read(self):
        desk = self.desk()
        with tempfile.TemporaryFile() as control:
            control.write(compact(present("s1", (10, 10))).encode())
            control.seek(0)
            env = desk.environment()
            ran = subprocess.run([PROGRAM], stdin=control, capture_output=True, env=env)
            self.assertEqual(os.lseek(control.fileno(), 0, os.SEEK_CUR), 0)
        self.assertEqual(ran.returncode, 2)
        self.assertIn(b"not an overlay child", ran.stderr)

    def test_another_marker_is_refused(self):
        desk = self.desk()
        for marker in ("v3", ""):
            env = desk.environment(TENDRIL_CURSOR_OVERLAY_CHILD=marker)
            ran = subprocess.run([PROGRAM], input=b"", capture_output=True, env=env)
            self.assertEqual(ran.returncode, 1, marker)
            self.assertIn(b"INTERNAL: Invalid cursor overlay child protocol marker", ran.stderr)

    def test_the_transport_limit(self):
        desk = self.desk()
        hide = compact({"action": "hide", "session_id": "s1"}).encode()
        # The session has no manifest, so a control that reads ends the process at once.
        fits = desk.start(None, socket="/unused", stdin=hide.ljust(4096))
        self.assertEqual(fits.finish(), (0, ""))
        over = desk.start(None, socket="/unused", stdin=hide.ljust(4097))
        rc, err = over.finish()
        self.assertEqual(rc, 1)
        self.assertIn("Cursor overlay instruction exceeds the transport limit", err)
        broken = desk.start(None, socket="/unused", stdin=b'{"action":')
        rc, err = broken.finish()
        self.assertEqual(rc, 1)
        self.assertIn("INTERNAL: Could not decode cursor overlay control", err)

    def test_an_ended_session_draws_nothing_and_leaves_no_socket(self):
        desk = self.desk()
        desk.session("s1")
        desk.end_session("s1")
        child = desk.start(present("s1", (300, 300)))
        self.assertEqual(child.finish(), (0, ""))
        self.assertFalse(os.path.exists(child.path))
        self.assertEqual(desk.frames(), [])

    def test_the_socket_variable_must_name_the_sessions_path(self):
        desk = self.desk()
        desk.session("s1")
        derived = socket_path(desk.home, "s1")
        doubled = os.path.dirname(derived) + "//" + os.path.basename(derived)
        child = desk.start(present("s1", (300, 300)), socket=doubled)
        child.wait_ready()
        self.assertTrue(stat.S_ISSOCK(os.lstat(derived).st_mode))
        self.disable(desk, child, "s1")

        other = desk.start(present("s1", (300, 300)), socket=derived + "x")
        rc, err = other.finish()
        self.assertEqual(rc, 1)
        self.assertIn("INVALID_ARGS: Cursor overlay child socket does not match its session", err)
        self.assertFalse(os.path.exists(derived))

    def test_the_socket_listens_while_the_first_present_is_drawn(self):
        desk = self.desk()
        desk.session("s1")
        control = present("s1", (700, 450), click=True)
        control["motion"] = fixed_travel(500, dwell=200)
        child = desk.start(control)
        ready = child.wait_ready()
        run = self.wait_run(desk, 1)
        # Accepting before the drawing ends is what lets a client's 900 ms wait cover a first
        # travel of 500 ms, a 200 ms dwell and the click.
        self.assertLess(ready, run[-1]["t"])
        step = 1000 / 60
        self.assertEqual(run[0]["run"]["points"], math.ceil((500 + 200 + 300) / step) + 1)
        # Every point before the click is drawn: the travel, then the dwell at its end.
        self.assertEqual(len(run), run[0]["run"]["animated"])
        self.assertEqual(len(run), sum(1 for i in range(61) if round(i * step) <= 700))
        self.assert_tip(run[0], (520, 558))
        self.assert_tip(run[-1], (700, 450))
        # The click brings the ripple's window out at its point. The ripple itself plays for
        # 300 ms, which a loaded machine may pass before it draws the next frame.
        after = wait_for(lambda: [f for f in desk.frames()
                                  if f.get("ripple") and self.window(f, "ripple")["visible"]],
                         "the click's ripple")
        self.assertEqual(after[0]["ripple"]["centre"], [700, 450])
        self.assertFalse(any(self.window(f, "ripple")["visible"] for f in run))
        self.assertTrue(os.path.exists(os.path.join(desk.dir, "desk.overlay-1.png")))
        self.disable(desk, child, "s1")


class Serving(OverlayTestCase):
    def test_controls_and_their_acknowledgements(self):
        desk = self.desk()
        desk.session("s1")
        child = desk.start({"action": "enable", "session_id": "s1", "label": "Agent"})
        child.wait_ready()
        # The readiness probe's empty connection is closed without a word.
        self.assertEqual(child.exchange(b""), b"")
        # socat writes the control, half-closes and prints the acknowledgement.
        socat = shutil.which("socat")
        if socat is None:
            if os.environ.get("PELTO_REQUIRE_PEERS") == "1":
                self.fail("socat is missing")
            self.skipTest("socat is missing")
        sent = subprocess.run([socat, "-t", "5", "-", "UNIX-CONNECT:" + child.path],
                              input=compact(present("s1", (200, 300))).encode(),
                              capture_output=True, timeout=PATIENCE)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual(sent.stdout, ACK)
        # An enable is never acknowledged; undecodable and invalid controls get nothing.
        enable = {"action": "enable", "session_id": "s1", "label": "Again"}
        self.assertEqual(child.exchange(enable), b"")
        self.assertEqual(child.exchange(b"{not json"), b"")
        self.assertEqual(child.exchange({"action": "hide", "session_id": "bad id"}), b"")
        # Still serving.
        self.assertEqual(child.exchange({"action": "show", "session_id": "s1"}), ACK)
        labels = [f["label"]["text"] for f in desk.frames() if f.get("run")]
        self.assertEqual(labels[0], "Agent")
        self.assertEqual(labels[-1], "Again")

    def test_disable_removes_the_socket_before_its_byte(self):
        desk = self.desk()
        desk.session("s1")
        child = desk.start(present("s1", (300, 300)))
        child.wait_ready()
        self.assertEqual(child.exchange({"action": "disable", "session_id": "s1"}), ACK)
        self.assertFalse(os.path.exists(child.path))
        self.assertEqual(child.finish(), (0, ""))

    def test_agents_of_one_session_each_take_their_own_and_both_take_broadcasts(self):
        desk = self.desk()
        desk.session("s1", multi_agent=True)
        scenes = {}
        children = {}
        for agent in ("a1", "a2"):
            scenes[agent] = os.path.join(desk.dir, agent + ".json")
            shutil.copy(desk.scene_file, scenes[agent])
            children[agent] = desk.start(present("s1", (400, 400), agent=agent),
                                         scene_file=scenes[agent])
        for child in children.values():
            child.wait_ready()
        self.assertNotEqual(children["a1"].path, children["a2"].path)
        for agent in ("a1", "a2"):
            self.wait_run(desk, 1, scenes[agent])
        # A present for another agent, or for none, is not this process's.
        self.assertEqual(children["a1"].exchange(present("s1", (500, 500), agent="a2")), b"")
        self.assertEqual(children["a1"].exchange(present("s1", (500, 500))), b"")
        self.assertEqual(children["a1"].exchange({"action": "hide", "session_id": "s2"}), b"")
        self.assertEqual(len(self.runs(desk.frames(scenes["a1"]))), 1)
        for agent, child in children.items():
            self.assertEqual(child.exchange({"action": "hide", "session_id": "s1"}), ACK)
            hidden = wait_for(lambda: [f for f in desk.frames(scenes[agent])
                                       if not self.window(f, "pointer")["visible"]],
                              "the hidden pointer")
            self.assertIsNotNone(hidden)
        for child in children.values():
            self.disable(desk, child, "s1")


class Rest(OverlayTestCase):
    REST = {"TENDRIL_CURSOR_OVERLAY_REST_MS": "400", "TENDRIL_CURSOR_OVERLAY_SESSION_CHECK_MS": "100"}

    def rested(self, desk, after=0):
        """The frames of the fade that began after time `after`, once it has ended."""
        def fade():
            frames = [f for f in desk.frames() if f["t"] > after and f["pointer"]]
            alphas = [self.window(f, "pointer")["alpha"] for f in frames]
            if 1.0 in alphas and any(a < 0.1 for a in alphas):
                gone = [f for f in frames if not self.window(f, "pointer")["visible"]]
                return frames if gone else None
            return None
        return wait_for(fade, "the rest")

    def test_a_resting_pointer_ignores_the_caret_and_comes_back_for_a_travel(self):
        desk = self.desk()
        desk.session("s1")
        child = desk.start(present("s1", (300, 300)), **self.REST)
        child.wait_ready()
        frames = self.rested(desk)
        alphas = [round(self.window(f, "pointer")["alpha"], 2) for f in frames
                  if self.window(f, "pointer")["alpha"] < 1]
        self.assertEqual(alphas, [round(1 - 0.08 * i, 2) for i in range(1, 13)])
        hidden = [f for f in desk.frames() if not self.window(f, "pointer")["visible"]][-1]
        self.assertEqual(self.window(hidden, "pointer")["alpha"], 1)

        follow = present("s1", (300, 300), phase="caret_follow",
                         target={"x": 290, "y": 290, "width": 2, "height": 18})
        self.assertEqual(child.exchange(follow), ACK)
        mark = time.monotonic()
        later = wait_for(lambda: [f for f in desk.frames() if f["t"] > mark], "a later frame")
        self.assertFalse(self.window(later[0], "pointer")["visible"])
        self.assertEqual(child.exchange(present("s1", (600, 500))), ACK)
        back = [f for f in desk.frames() if f["t"] > mark]
        self.assertTrue(all(f["caret"] is None for f in back))
        run = self.runs(back)[2]
        self.assertTrue(all(self.window(f, "pointer")["visible"] for f in run))
        self.assert_tip(run[0], (300, 300))
        self.disable(desk, child, "s1")

    def test_a_followed_drag_never_rests(self):
        desk = self.desk()
        desk.session("s1")
        desk.write_scene(pointer={"x": 320, "y": 330, "left_down": True})
        drag = present("s1", (700, 600), phase="drag", drag_from={"x": 320, "y": 330})
        child = desk.start(drag, **self.REST)
        child.wait_ready()
        wait_for(lambda: any(f["drag"]["started"] for f in desk.frames()), "the drag followed")
        held = time.monotonic()
        wait_for(lambda: time.monotonic() - held > 1.2, "a spell longer than the rest")
        frames = [f for f in desk.frames() if f["pointer"]]
        self.assertTrue(all(self.window(f, "pointer")["alpha"] == 1 for f in frames))
        self.assertTrue(frames[-1]["drag"]["armed"])
        mark = frames[-1]["t"]
        desk.write_scene(pointer={"x": 700, "y": 600, "left_down": False})
        self.rested(desk, after=mark)
        self.disable(desk, child, "s1")

    def test_an_ended_session_stops_its_process(self):
        desk = self.desk()
        desk.session("s1")
        # The session is read again once a second, as it is by default.
        child = desk.start(present("s1", (300, 300)))
        child.wait_ready()
        desk.end_session("s1")
        self.assertEqual(child.finish(), (0, ""))
        self.assertFalse(os.path.exists(child.path))


class Execution(OverlayTestCase):
    def started(self, desk, first, **extra):
        desk.session("s1")
        child = desk.start(first, **extra)
        child.wait_ready()
        self.addCleanup(self.stop, desk, child)
        return child

    def stop(self, desk, child):
        if child.proc.poll() is None:
            self.disable(desk, child, "s1")

    def last_run(self, desk):
        return self.wait_run(desk, max(self.runs(desk.frames())))

    def test_reduce_motion_draws_one_point_without_the_highlight(self):
        desk = self.desk()
        desk.write_scene(reduce_motion=True)
        target = {"x": 280, "y": 190, "width": 40, "height": 20}
        self.started(desk, present("s1", (300, 200), target=target, click=True))
        run = self.wait_run(desk, 1)
        self.assertEqual([f["run"]["points"] for f in run], [1])
        self.assertEqual(run[0]["run"]["flags"], 0x04 | 0x08 | 0x20)
        self.assert_tip(run[0], (300, 200))
        self.assertTrue(all(f["highlight"] is None for f in desk.frames()))

    def test_a_pointer_without_a_position_comes_from_below_left_inside_the_frame(self):
        desk = self.desk()
        child = self.started(desk, present("s1", (100, 800)))
        run = self.wait_run(desk, 1)
        self.assert_tip(run[0], (0, VISIBLE[1] + VISIBLE[3]))
        self.assert_tip(run[-1], (100, 800))
        # After a hide the position is forgotten again.
        self.assertEqual(child.exchange({"action": "hide", "session_id": "s1"}), ACK)
        self.assertEqual(child.exchange(present("s1", (700, 300))), ACK)
        self.assert_tip(self.last_run(desk)[0], (520, 408))

    def test_the_caret_stays_only_while_the_pointer_does_not_move_off_it(self):
        desk = self.desk()
        child = self.started(desk, present("s1", (400, 300)))
        caret = present("s1", (400, 300), phase="caret",
                        target={"x": 398, "y": 290, "width": 2, "height": 18})
        self.assertEqual(child.exchange(caret), ACK)
        self.assertEqual(desk.frames()[-1]["caret"]["rect"], [398, 290, 2, 18])
        self.assertEqual(child.exchange(present("s1", (401, 300.5))), ACK)
        self.assertIsNotNone(desk.frames()[-1]["caret"])
        self.assertEqual(child.exchange(present("s1", (420, 300))), ACK)
        self.assertIsNone(desk.frames()[-1]["caret"])

    def test_an_effect_clicks_in_place_with_the_ripple_only_when_the_style_has_it(self):
        desk = self.desk()
        child = self.started(desk, present("s1", (500, 400)))
        effect = present("s1", (500, 400), phase="effect", click=True)
        self.assertEqual(child.exchange(effect), ACK)
        run = self.last_run(desk)
        self.assertEqual((run[0]["run"]["points"], run[0]["run"]["animated"]), (2, 1))
        self.assertEqual(run[0]["run"]["flags"], 0x40)
        effect["style"] = {"ripple": False}
        self.assertEqual(child.exchange(effect), ACK)
        run = self.last_run(desk)
        self.assertEqual((run[0]["run"]["points"], run[0]["run"]["animated"]), (1, 1))

    def test_a_travel_takes_one_frame_per_display_refresh(self):
        second = {"number": 2, "frame": [1440, 0, 1440, 900], "visible_frame": [1440, 0, 1440, 900],
                  "refresh": 120}
        desk = self.desk(scene={"displays": [DISPLAY], "screens": [MAIN_SCREEN, second]})
        control = present("s1", (700, 400))
        control["motion"] = fixed_travel(400)
        child = self.started(desk, control)
        control["instruction"]["destination"] = {"x": 2100, "y": 400}
        self.assertEqual(child.exchange(control), ACK)
        runs = self.runs(desk.frames())
        for n, hz in ((1, 60), (2, 120)):
            expected = math.ceil(400 / (1000 / hz)) + 1
            self.assertEqual(len(runs[n]), expected, hz)
            self.assertEqual(runs[n][0]["run"]["points"], expected)
            self.assertAlmostEqual(runs[n][0]["run"]["step"], 1 / hz)

    def test_labels_turn_away_from_the_right_and_bottom_edges(self):
        desk = self.desk()
        child = self.started(desk, present("s1", (400, 300), label="Agent"))
        self.wait_run(desk, 1)
        pill = desk.frames()[-1]["label"]["pill"]
        self.assertEqual(pill[:2], [420, 330])
        self.assertEqual(pill[3], 24)
        self.assertEqual(child.exchange(present("s1", (1430, 890), label="Agent")), ACK)
        self.wait_run(desk, 2)
        frame = desk.frames()[-1]
        pill, tip = frame["label"]["pill"], frame["pointer"]["tip"]
        self.assertLessEqual(pill[0] + pill[2], tip[0] - 20)
        self.assertEqual(pill[1] + pill[3], tip[1] - 30)
        self.assertGreaterEqual(pill[0], VISIBLE[0])
        self.assertLessEqual(pill[1] + pill[3], VISIBLE[1] + VISIBLE[3])

    def test_without_highlight_travels_and_effects_drop_the_target_and_drags_keep_it(self):
        desk = self.desk()
        target = {"x": 380, "y": 290, "width": 40, "height": 20}
        first = present("s1", (400, 300), target=target)
        first["style"] = {"highlight": False}
        child = self.started(desk, first)
        self.assertEqual(self.wait_run(desk, 1)[0]["run"]["flags"], 0x20)
        effect = present("s1", (400, 300), phase="effect", target=target)
        effect["style"] = {"highlight": False}
        self.assertEqual(child.exchange(effect), ACK)
        self.assertEqual(self.last_run(desk)[0]["run"]["flags"], 0x40)
        self.assertTrue(all(f["highlight"] is None for f in desk.frames()))
        drag = present("s1", (600, 300), phase="drag", target=target, drag_from={"x": 400, "y": 300})
        drag["style"] = {"highlight": False}
        self.assertEqual(child.exchange(drag), ACK)
        self.assertEqual(self.last_run(desk)[0]["run"]["flags"], 0x20 | 0x08)

    def test_an_enable_label_shows_twelve_words_and_a_long_one_is_refused(self):
        desk = self.desk()
        words = " ".join("w%d" % i for i in range(1, 14))
        self.started(desk, {"action": "enable", "session_id": "s1", "label": "  " + words + " "})
        run = self.wait_run(desk, 1)
        self.assertEqual(run[-1]["label"]["text"], " ".join(words.split()[:12]) + "\u2026")
        # The centre of the main screen's visible frame.
        self.assert_tip(run[-1], (720, VISIBLE[1] + VISIBLE[3] / 2))

        desk.session("s2")
        refused = desk.start({"action": "enable", "session_id": "s2", "label": '"' * 257})
        rc, err = refused.finish()
        self.assertEqual(rc, 1)
        self.assertIn(
            "INVALID_ARGS: Agent cursor label must be at most 512 bytes once JSON-escaped", err)
        self.assertFalse(os.path.exists(refused.path))


class Naming(OverlayTestCase):
    def test_the_socket_is_the_sessions_own_and_private(self):
        desk = self.desk()
        desk.session("s1", multi_agent=True)
        child = desk.start(present("s1", (300, 300), agent="agent-7"))
        child.wait_ready()
        self.assertEqual(os.path.dirname(child.path), desk.home)
        st = os.lstat(child.path)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.disable(desk, child, "s1")

    def test_a_long_home_puts_the_socket_in_the_private_runtime_directory(self):
        desk = self.desk(home_name="h" * 60)
        desk.session("s1")
        child = desk.start(present("s1", (300, 300)))
        runtime = "/tmp/tendril-%d" % os.geteuid()
        self.assertEqual(os.path.dirname(child.path), runtime)
        child.wait_ready()
        st = os.lstat(runtime)
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode) & 0o077, 0)
        self.disable(desk, child, "s1")

    def test_an_existing_socket_open_to_others_is_not_taken_over(self):
        desk = self.desk()
        desk.session("s1")
        path = socket_path(desk.home, "s1")
        squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(squatter.close)
        squatter.bind(path)
        os.chmod(path, 0o666)
        child = desk.start(present("s1", (300, 300)))
        rc, err = child.finish()
        self.assertEqual(rc, 1)
        self.assertIn("INTERNAL: Cursor overlay socket is not owned by the current user", err)
        self.assertTrue(os.path.exists(path))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
