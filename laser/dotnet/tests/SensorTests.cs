// Vexo.LaserControl against sensor-sim on a pseudo-terminal, through the
// library's C interface. Run: mono vexo-dotnet-tests.exe [TEST...]
// SENSOR_SIM names the simulator, VEXOLASER_LIBRARY the library under test.
// Exit status: 0 all passed, 1 a test failed, 77 every test asked for was
// skipped (its function is missing from the library).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text;
using System.Threading;
using Vexo.LaserControl;

internal sealed class SkipException : Exception
{
    public SkipException(string why) : base(why) { }
}

internal sealed class Simulator : IDisposable
{
    private readonly Process process;
    private readonly string frames;

    public Simulator(string directory, string programInfo, params string[] options)
    {
        string program = Environment.GetEnvironmentVariable("SENSOR_SIM") ?? "sensor-sim";
        frames = Path.Combine(directory, "frames");
        var arguments = new List<string>(options) { "--frame-log", frames };
        if (programInfo != null)
        {
            string flash = Path.Combine(directory, "flash");
            string hex = BitConverter.ToString(Encoding.UTF8.GetBytes(programInfo)).Replace("-", "");
            File.WriteAllText(flash, "prog " + hex + "\n");
            arguments.Add("--flash");
            arguments.Add(flash);
        }
        var start = new ProcessStartInfo(program, string.Join(" ", arguments.Select(a => "\"" + a + "\"")))
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        process = Process.Start(start);
        Port = process.StandardOutput.ReadLine();
        if (string.IsNullOrEmpty(Port))
            throw new Exception("sensor-sim printed no port");
    }

    public string Port { get; }

    public int FrameCount
    {
        get { return File.Exists(frames) ? File.ReadAllLines(frames).Length : 0; }
    }

    public void Dispose()
    {
        if (!process.HasExited) process.Kill();
        process.WaitForExit();
        process.Dispose();
    }
}

// Receives progress on the calling thread, as the binding reports it.
internal sealed class ProgressLog : IProgress<ValueTuple<long, long>>
{
    public readonly List<ValueTuple<long, long, int>> Reports = new List<ValueTuple<long, long, int>>();

    public void Report(ValueTuple<long, long> value)
    {
        Reports.Add(ValueTuple.Create(value.Item1, value.Item2, Thread.CurrentThread.ManagedThreadId));
    }
}

internal static class SensorTests
{
    private static readonly SensorStatus SimStatus = new SensorStatus(true, 235, 41, true);
    private static string scratch;
    private static readonly List<Simulator> started = new List<Simulator>();

    private static Simulator Sim(params string[] options) { return SimWith(null, options); }

    private static Simulator SimWith(string programInfo, params string[] options)
    {
        string directory = Path.Combine(scratch, "sim" + started.Count);
        Directory.CreateDirectory(directory);
        var sim = new Simulator(directory, programInfo, options);
        started.Add(sim);
        return sim;
    }

    private static void Expect(bool condition, string what)
    {
        if (!condition) throw new Exception("expected " + what);
    }

    private static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(string.Format("{0}: expected <{1}>, got <{2}>", what, expected, actual));
    }

    private static TException Throws<TException>(Action action, string what) where TException : Exception
    {
        try
        {
            action();
        }
        catch (TException caught)
        {
            return caught;
        }
        catch (Exception other)
        {
            throw new Exception(what + ": expected " + typeof(TException).Name + ", got " + other);
        }
        throw new Exception(what + ": expected " + typeof(TException).Name + ", nothing was thrown");
    }

    // ---- the tests -------------------------------------------------------------

    private static void PortsListTheSimulator()
    {
        Simulator sim = Sim();
        Expect(Sensor.Ports().Contains(sim.Port), "the port list to hold " + sim.Port);
    }

    private static void SessionReadsAndWritesEverything()
    {
        Simulator sim = SimWith("FW 3.1.4");
        var messages = new List<SensorMessageEventArgs>();
        using (var sensor = new Sensor(sim.Port))
        {
            sensor.Message += (_, message) => messages.Add(message);
            sensor.Open();
            Expect(sensor.IsOpen, "the port open");
            Expect(messages.Any(m => m.Text.Contains(sim.Port) && m.Text.Contains("成功") && !m.IsFailure),
                   "a message that the port was opened");

            Equal(SimStatus, sensor.Status(), "status");
            sensor.Camera(true);
            sensor.Camera(false);
            sensor.Laser(true);
            Expect(sensor.IsLaserOn, "the laser on");
            sensor.SetDuty(2000, 80);
            sensor.Laser(false);
            Expect(!sensor.IsLaserOn, "the laser off");

            sensor.DeviceInfo = "cell 4 / 线激光";
            Equal("cell 4 / 线激光", sensor.DeviceInfo, "device information");
            Equal("FW 3.1.4", sensor.ProgramInfo, "program information");
            sensor.Reset();
            Expect(sensor.IsOpen, "the port still open");
        }
    }

    // Succeeds only on the sensor's success; either way the sensor answers
    // commands afterwards.
    private static void UpdateVerdict(string verdict)
    {
        Simulator sim = Sim("--update-result", verdict);
        using (var sensor = new Sensor(sim.Port))
        {
            sensor.Open();
            Action update = () => sensor.Update(Encoding.ASCII.GetBytes("\x01\x02\x03 image"));
            if (verdict == "ok")
                update();
            else
                Throws<VexoException>(update, "an update the sensor refused");
            Equal(SimStatus, sensor.Status(), "status after an update (" + verdict + ")");
        }
    }

    private static void MatrixRoundTrip()
    {
        Simulator sim = Sim();
        var matrix = new double[4, 3];
        for (int row = 0; row < 4; ++row)
            for (int column = 0; column < 3; ++column)
                matrix[row, column] = (3 * row + column) / 7.0 - 0.5;
        using (var sensor = new Sensor(sim.Port))
        {
            sensor.Open();
            sensor.SaveMatrix(matrix);
            double[,] loaded = sensor.Matrix();
            Equal(4, loaded.GetLength(0), "rows");
            Equal(3, loaded.GetLength(1), "columns");
            for (int row = 0; row < 4; ++row)
                for (int column = 0; column < 3; ++column)
                    Equal(matrix[row, column], loaded[row, column], "element " + row + "," + column);
        }
    }

    private static void SaveMatrixRefusesAnotherShapeAndSendsNothing()
    {
        Simulator sim = Sim();
        using (var sensor = new Sensor(sim.Port))
        {
            sensor.Open();
            int before = sim.FrameCount;
            foreach (double[,] bad in new[] { new double[3, 4], new double[4, 4], new double[0, 0], new double[12, 1] })
            {
                var refused = Throws<ArgumentException>(() => sensor.SaveMatrix(bad), "a wrong shape");
                Expect(refused.Message.Contains("4 x 3"), "the message to name the shape: " + refused.Message);
            }
            Throws<ArgumentNullException>(() => sensor.SaveMatrix(null), "no matrix");
            // The witness: a status query is the one frame since.
            sensor.Status();
            Equal(before + 1, sim.FrameCount, "frames sent");
        }
    }

    private static void AMissingPortIsPortNotFound()
    {
        using (var sensor = new Sensor("/dev/no-such-port"))
        {
            var missing = Throws<PortNotFoundException>(() => sensor.Open(), "opening a missing port");
            Equal(-1, missing.Code, "code");
            Equal("VEXO_E_FAILED", missing.Name, "code name");
            Expect(missing.LibraryMessage.Contains("不存在此串口: /dev/no-such-port"), "the library's message: " +
                   missing.LibraryMessage);
            Expect(!sensor.IsOpen, "the port closed");
        }
    }

    // Both calls that open the port say why they could not: a port another
    // Sensor holds is busy (and its holder keeps working), a missing one is
    // not found.
    private static void AnOpenThatFailsSaysWhy()
    {
        Simulator sim = Sim();
        using (var holder = new Sensor(sim.Port))
        {
            holder.Open();
            var openers = new Dictionary<string, Action<Sensor>>
            {
                { "Open", s => s.Open() },
                { "Laser(true)", s => s.Laser(true) },
            };
            var ports = new[]
            {
                new { Port = sim.Port, Type = typeof(PortBusyException) },
                new { Port = "/dev/no-such-port", Type = typeof(PortNotFoundException) },
            };
            foreach (var opener in openers)
                foreach (var port in ports)
                    using (var sensor = new Sensor(port.Port))
                    {
                        string what = opener.Key + " of " + port.Port;
                        var failure = Throws<VexoException>(() => opener.Value(sensor), what);
                        Equal(port.Type, failure.GetType(), what + ": exception type");
                        Equal(-1, failure.Code, what + ": code");
                        Expect(failure.LibraryMessage.Contains(port.Port), what + ": the port in the library's message: " +
                               failure.LibraryMessage);
                        Expect(!sensor.IsOpen, what + ": the port closed");
                    }
            Equal(235, holder.Status().Temperature, "the holder's status after the refused opens");
        }
    }

    // The tests run as root, whom no file mode stops: the port is made
    // mode 0000 and a child gives up root's capabilities (setpriv,
    // util-linux) before it opens it, as an operator outside the port's
    // group would meet it.
    private static void AForbiddenPortIsPermissionDenied()
    {
        const string setpriv = "/usr/bin/setpriv";
        if (Environment.UserName != "root" || !File.Exists(setpriv))
            throw new SkipException("needs root and " + setpriv + " to open a port without the right to");
        Simulator sim = Sim();
        using (Process chmod = Process.Start("chmod", "000 \"" + sim.Port + "\""))
        {
            chmod.WaitForExit();
            Equal(0, chmod.ExitCode, "chmod of the port");
        }
        string self = Assembly.GetExecutingAssembly().Location;
        var start = new ProcessStartInfo(setpriv, "--inh-caps=-all --bounding-set=-all mono \"" + self +
                                                      "\" --open-child \"" + sim.Port + "\"")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        using (Process child = Process.Start(start))
        {
            string[] lines = child.StandardOutput.ReadToEnd().Split('\n');
            child.WaitForExit();
            Equal(0, child.ExitCode, "the child's exit status");
            Equal("PermissionDeniedException", lines[0], "what the child's open threw");
            Expect(lines.Length > 1 && lines[1].Contains(sim.Port), "the port in the library's message: " + string.Join("|", lines));
        }
    }

    private static int OpenChild(string port)
    {
        try
        {
            using (var sensor = new Sensor(port)) sensor.Open();
            Console.Out.Write("opened\n");
        }
        catch (VexoException failure)
        {
            Console.Out.Write(failure.GetType().Name + "\n" + failure.LibraryMessage.Replace('\n', ' ') + "\n");
        }
        Console.Out.Flush();
        return 0;
    }

    private static void AClosedSensorRefusesEveryOperation()
    {
        Simulator sim = Sim();
        var sensor = new Sensor(sim.Port);
        var operations = new Dictionary<string, Action>
        {
            { "status", () => sensor.Status() },
            { "camera", () => sensor.Camera(true) },
            { "reset", () => sensor.Reset() },
            { "matrix", () => sensor.Matrix() },
            { "device info", () => { var _ = sensor.DeviceInfo; } },
            { "update", () => sensor.Update(new byte[] { 1 }) },
        };
        for (int round = 0; round < 2; ++round)
        {
            foreach (var operation in operations)
            {
                var refused = Throws<VexoException>(operation.Value, operation.Key + " on a closed port");
                Expect(refused.LibraryMessage.Contains("串口未打开"), operation.Key + ": " + refused.Message);
            }
            // Round two: opened, used and closed again.
            sensor.Open();
            Equal(SimStatus, sensor.Status(), "status while open");
            sensor.Close();
        }
        var argument = Throws<VexoException>(() => sensor.SetDuty(70000, 0), "a duty out of range");
        Equal("VEXO_E_ARGUMENT", argument.Name, "code name");

        sensor.Dispose();
        sensor.Dispose();
        foreach (var operation in operations)
            Throws<ObjectDisposedException>(operation.Value, operation.Key + " after Dispose");
        Throws<ObjectDisposedException>(() => sensor.Open(), "open after Dispose");
    }

    // Each fault of the sensor fails the status query with its own exception
    // and the library's message; none gives a status.
    private static void AFaultySensorFailsTheStatusQuery()
    {
        var faults = new[]
        {
            new { Option = new[] { "--silent" }, Type = typeof(NoReplyException), Text = "串口状态错误" },
            new { Option = new[] { "--invalid-data" }, Type = typeof(VexoException), Text = "传回温湿度数据无效" },
            new { Option = new[] { "--bad-crc" }, Type = typeof(VexoException), Text = "校验" },
            new { Option = new[] { "--error-code", "1" }, Type = typeof(VexoException), Text = "接收指令错误" },
        };
        foreach (var fault in faults)
        {
            Simulator sim = Sim(fault.Option);
            using (var sensor = new Sensor(sim.Port))
            {
                sensor.Open();
                string what = "status with " + string.Join(" ", fault.Option);
                var failure = Throws<VexoException>(() => sensor.Status(), what);
                Equal(fault.Type, failure.GetType(), what + ": exception type");
                Equal(-1, failure.Code, what + ": code");
                Expect(failure.LibraryMessage.Contains(fault.Text), what + ": the library's message: " + failure.Message);
                Expect(failure.Message.StartsWith("VEXO_E_FAILED: "), what + ": the message to start with the code's name");
                Equal(failure.LibraryMessage, sensor.LastMessage, what + ": the last message");
            }
        }
    }

    private static void AThrowingMessageHandlerDoesNotUnwindThroughTheLibrary()
    {
        Simulator sim = Sim();
        using (var sensor = new Sensor(sim.Port))
        {
            sensor.Message += (_, message) => { throw new InvalidOperationException("from the handler"); };
            var thrown = Throws<TargetInvocationException>(() => sensor.Open(), "open with a throwing handler");
            Equal("from the handler", thrown.InnerException.Message, "the handler's exception");
            Expect(sensor.IsOpen, "the port open all the same");
            Equal(SimStatus, sensor.Status(), "status after it");
        }
    }

    private static void TwoThreadsShareOneSensor()
    {
        Simulator sim = Sim();
        using (var sensor = new Sensor(sim.Port))
        {
            sensor.Open();
            var failures = new List<Exception>();
            var threads = new List<Thread>();
            for (int t = 0; t < 2; ++t)
            {
                threads.Add(new Thread(() =>
                {
                    try
                    {
                        for (int i = 0; i < 3; ++i)
                            Equal(SimStatus, sensor.Status(), "status on a second thread");
                        Expect(sensor.DeviceInfo != null, "device information");
                    }
                    catch (Exception failure)
                    {
                        lock (failures) failures.Add(failure);
                    }
                }));
            }
            threads.ForEach(thread => thread.Start());
            threads.ForEach(thread => thread.Join());
            if (failures.Count > 0) throw failures[0];
        }
    }

    private static void DisposeWaitsForACallOnAnotherThread()
    {
        Simulator sim = Sim();
        var sensor = new Sensor(sim.Port);
        sensor.Open();
        var polled = new ManualResetEventSlim();
        Exception unexpected = null;
        int polls = 0;
        var poller = new Thread(() =>
        {
            try
            {
                while (true)
                {
                    Equal(SimStatus, sensor.Status(), "status while another thread disposes");
                    ++polls;
                    polled.Set();
                }
            }
            catch (ObjectDisposedException)
            {
            }
            catch (Exception failure)
            {
                unexpected = failure;
                polled.Set();
            }
        });
        poller.Start();
        polled.Wait();
        sensor.Dispose();
        poller.Join();
        if (unexpected != null) throw unexpected;
        Expect(polls > 0, "a status read before Dispose");
    }

    // ---- functions of later releases -------------------------------------------

    private static void FastExchange()
    {
        Simulator sim = Sim();
        if (!Sensor.HasFastExchange)
        {
            Throws<NotSupportedException>(() => new Sensor(sim.Port, fast: true), "fast without the switch");
            throw new SkipException("the library exports no vexo_sensor_set_fast_exchange");
        }
        using (var sensor = new Sensor(sim.Port, fast: true))
        {
            sensor.Open();
            for (int i = 0; i < 3; ++i) Equal(SimStatus, sensor.Status(), "fast status");
            sensor.SetFastExchange(false);
            Equal(SimStatus, sensor.Status(), "status after switching back");
        }
    }

    // The trace goes to the process's standard output, so each setting runs
    // in a child process whose output is read here; its last line is the
    // witness that the child got through.
    private static void TraceSwitch()
    {
        Simulator sim = Sim();
        if (!Sensor.HasTraceSwitch)
        {
            Throws<NotSupportedException>(() => new Sensor(sim.Port, trace: false), "trace without the switch");
            throw new SkipException("the library exports no vexo_sensor_set_trace");
        }
        string withTrace = RunChild("on", sim.Port);
        string without = RunChild("off", sim.Port);
        Expect(withTrace.EndsWith("child done\n"), "the traced child to finish: " + withTrace);
        Expect(withTrace.Length > "child done\n".Length, "a trace with the trace on");
        Equal("child done\n", without, "the output with the trace off");
    }

    private static string RunChild(string trace, string port)
    {
        string self = Assembly.GetExecutingAssembly().Location;
        var start = new ProcessStartInfo("mono", "\"" + self + "\" --trace-child " + trace + " \"" + port + "\"")
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        using (Process child = Process.Start(start))
        {
            string output = child.StandardOutput.ReadToEnd();
            child.WaitForExit();
            Equal(0, child.ExitCode, "the child's exit status");
            return output;
        }
    }

    private static int TraceChild(string trace, string port)
    {
        using (var sensor = new Sensor(port, trace: trace == "on"))
        {
            sensor.Open();
            // Frames are not traced; the bytes of a write to the sensor's flash are.
            sensor.DeviceInfo = "traced child";
            sensor.Close();
        }
        Console.Out.Write("child done\n");
        Console.Out.Flush();
        return 0;
    }

    private static void UpdateReportsProgress()
    {
        Simulator sim = Sim();
        var image = new byte[20000];
        new Random(7).NextBytes(image);
        using (var sensor = new Sensor(sim.Port))
        {
            sensor.Open();
            var log = new ProgressLog();
            if (!Sensor.HasUpdateProgress)
            {
                Throws<NotSupportedException>(() => sensor.Update(image, log), "progress without the function");
                throw new SkipException("the library exports no vexo_sensor_update_with_progress");
            }
            sensor.Update(image, log);
            Expect(log.Reports.Count > 0, "progress reports");
            long previous = 0;
            foreach (var report in log.Reports)
            {
                Equal((long)image.Length, report.Item2, "total");
                Expect(report.Item1 >= previous && report.Item1 <= image.Length, "sent bytes in order: " + report.Item1);
                Equal(Thread.CurrentThread.ManagedThreadId, report.Item3, "the reporting thread");
                previous = report.Item1;
            }
            Equal((long)image.Length, previous, "the last report");
            Equal(SimStatus, sensor.Status(), "status after the update");
        }
    }

    private static readonly Dictionary<string, Action> Tests = new Dictionary<string, Action>
    {
        { "PortsListTheSimulator", PortsListTheSimulator },
        { "SessionReadsAndWritesEverything", SessionReadsAndWritesEverything },
        // An update waits about 10 s for the verdict: one case per process.
        { "UpdateVerdictOk", () => UpdateVerdict("ok") },
        { "UpdateVerdictFail", () => UpdateVerdict("fail") },
        { "MatrixRoundTrip", MatrixRoundTrip },
        { "SaveMatrixRefusesAnotherShapeAndSendsNothing", SaveMatrixRefusesAnotherShapeAndSendsNothing },
        { "AMissingPortIsPortNotFound", AMissingPortIsPortNotFound },
        { "AnOpenThatFailsSaysWhy", AnOpenThatFailsSaysWhy },
        { "AForbiddenPortIsPermissionDenied", AForbiddenPortIsPermissionDenied },
        { "AClosedSensorRefusesEveryOperation", AClosedSensorRefusesEveryOperation },
        { "AFaultySensorFailsTheStatusQuery", AFaultySensorFailsTheStatusQuery },
        { "AThrowingMessageHandlerDoesNotUnwindThroughTheLibrary", AThrowingMessageHandlerDoesNotUnwindThroughTheLibrary },
        { "TwoThreadsShareOneSensor", TwoThreadsShareOneSensor },
        { "DisposeWaitsForACallOnAnotherThread", DisposeWaitsForACallOnAnotherThread },
        { "FastExchange", FastExchange },
        { "TraceSwitch", TraceSwitch },
        { "UpdateReportsProgress", UpdateReportsProgress },
    };

    public static int Main(string[] args)
    {
        if (args.Length == 3 && args[0] == "--trace-child")
            return TraceChild(args[1], args[2]);
        if (args.Length == 2 && args[0] == "--open-child")
            return OpenChild(args[1]);
        var names = args.Length > 0 ? args.ToList() : Tests.Keys.ToList();
        int failed = 0, skipped = 0;
        foreach (string name in names)
        {
            Action test;
            if (!Tests.TryGetValue(name, out test))
            {
                Console.WriteLine("UNKNOWN TEST " + name);
                return 2;
            }
            scratch = Path.Combine(Path.GetTempPath(), "vexo-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(scratch);
            try
            {
                test();
                Console.WriteLine("PASS " + name);
            }
            catch (SkipException skip)
            {
                ++skipped;
                Console.WriteLine("NOT RUN " + name + ": " + skip.Message);
            }
            catch (Exception failure)
            {
                ++failed;
                Console.WriteLine("FAIL " + name + ": " + failure);
            }
            finally
            {
                started.ForEach(sim => sim.Dispose());
                started.Clear();
                Directory.Delete(scratch, true);
            }
        }
        Console.WriteLine("{0} passed, {1} failed, {2} not run", names.Count - failed - skipped, failed, skipped);
        if (failed > 0) return 1;
        return skipped == names.Count ? 77 : 0;
    }
}
