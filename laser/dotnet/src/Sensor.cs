using System;
using System.Collections.Generic;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Vexo.LaserControl
{
    /// <summary>The sensor's status. Temperature and humidity are the
    /// sensor's raw values, without scaling or unit.</summary>
    public sealed class SensorStatus : IEquatable<SensorStatus>
    {
        public SensorStatus(bool ready, int temperature, int humidity, bool dataValid)
        {
            Ready = ready;
            Temperature = temperature;
            Humidity = humidity;
            DataValid = dataValid;
        }

        public bool Ready { get; }
        public int Temperature { get; }
        public int Humidity { get; }
        public bool DataValid { get; }

        public bool Equals(SensorStatus other)
        {
            return other != null && Ready == other.Ready && Temperature == other.Temperature &&
                   Humidity == other.Humidity && DataValid == other.DataValid;
        }

        public override bool Equals(object other) { return Equals(other as SensorStatus); }

        public override int GetHashCode()
        {
            return (Ready ? 1 : 0) ^ (Temperature << 1) ^ (Humidity << 17) ^ (DataValid ? 1 << 30 : 0);
        }

        public override string ToString()
        {
            return string.Format("ready={0} temperature={1} (raw) humidity={2} (raw) valid={3}",
                                 Ready, Temperature, Humidity, DataValid);
        }
    }

    /// <summary>One message of the library, as it was reported.</summary>
    public sealed class SensorMessageEventArgs : EventArgs
    {
        internal SensorMessageEventArgs(string text, int color)
        {
            Text = text;
            Color = color;
        }

        public string Text { get; }
        /// <summary>1 for a failure; otherwise the host's default colour.</summary>
        public int Color { get; }
        public bool IsFailure { get { return Color == 1; } }
    }

    /// <summary>One sensor on one serial port: one handle of the library's C
    /// interface.</summary>
    /// <remarks>
    /// <c>new Sensor(port)</c> only remembers the port; <see cref="Open()"/>
    /// opens it and <see cref="Close"/> switches a laser this object switched
    /// on off and closes it. Every failure throws a <see cref="VexoException"/>
    /// with the library's message.
    /// One object may be used from several threads at once, as the library
    /// allows; Open and Close take turns. Dispose waits for the calls running
    /// on other threads; later calls throw ObjectDisposedException.
    /// </remarks>
    public sealed class Sensor : IDisposable
    {
        public const int DefaultDutyWord = 1000;
        public const int DefaultDutyByte = 50;

        private IntPtr handle;
        // Calls share it; Dispose takes it alone, so the handle never goes
        // while a call uses it.
        private readonly ReaderWriterLockSlim use = new ReaderWriterLockSlim(LockRecursionPolicy.NoRecursion);
        // The library wants open and close from one thread at a time; other
        // calls may run meanwhile (closing ends a running transfer).
        private readonly object openClose = new object();
        // Kept here for as long as the handle lives: the library calls it.
        private readonly Native.MessageCallback messageCallback;
        [ThreadStatic] private static Exception handlerFailure;

        /// <param name="port">the port to open (COM3, /dev/ttyUSB0); may be
        /// given later to <see cref="Open(string)"/></param>
        /// <param name="fast">when given, switches the fast exchange on or off
        /// (see <see cref="SetFastExchange"/>)</param>
        /// <param name="trace">when given, switches the write trace on or off
        /// (see <see cref="SetTrace"/>); else the library's default</param>
        public Sensor(string port = null, bool? fast = null, bool? trace = null)
        {
            Port = port;
            handle = Native.Create();
            if (handle == IntPtr.Zero)
                throw new OutOfMemoryException("vexo_sensor_create");
            messageCallback = ForwardMessage;
            Native.SetMessageCallback(handle, messageCallback, IntPtr.Zero);
            try
            {
                if (fast.HasValue) SetFastExchange(fast.Value);
                if (trace.HasValue) SetTrace(trace.Value);
            }
            catch
            {
                Dispose();
                throw;
            }
        }

        /// <summary>Each message of this sensor as the library reports it, on
        /// the thread that made the call, before the call returns. A handler
        /// must not call the sensor; an exception it throws ends the call's
        /// method once the library has returned.</summary>
        public event EventHandler<SensorMessageEventArgs> Message;

        /// <summary>The port that Open and Laser(true) use.</summary>
        public string Port { get; set; }

        /// <summary>Whether this library has the fast exchange switch.</summary>
        public static bool HasFastExchange { get { return Native.SetFastExchange != null; } }
        /// <summary>Whether this library has the write trace switch.</summary>
        public static bool HasTraceSwitch { get { return Native.SetTrace != null; } }
        /// <summary>Whether this library reports an update's progress.</summary>
        public static bool HasUpdateProgress { get { return Native.UpdateWithProgress != null; } }

        /// <summary>The serial ports the library sees, in its order (sends
        /// nothing; about 50 ms).</summary>
        public static IList<string> Ports()
        {
            using (var sensor = new Sensor())
                return sensor.ListPorts();
        }

        // ---- life cycle ------------------------------------------------

        /// <summary>Opens <see cref="Port"/> (115200 baud, 8N1); sends nothing.</summary>
        public void Open()
        {
            if (Port == null)
                throw new InvalidOperationException("no port to open");
            byte[] port = PortBytes(Port);
            lock (openClose) Opening(h => Native.Open(h, port));
        }

        /// <summary>Opens the port given, which becomes <see cref="Port"/>.</summary>
        public void Open(string port)
        {
            Port = port;
            Open();
        }

        /// <summary>Switches off a laser this object switched on, waits 200 ms
        /// and closes the port; the port counts as closed even when this
        /// throws.</summary>
        public void Close()
        {
            lock (openClose) Shared(h => Native.Close(h));
        }

        /// <summary>Closes an open port (as <see cref="Close"/>, but without
        /// throwing: its messages still reach <see cref="Message"/>) and
        /// releases the handle.</summary>
        public void Dispose()
        {
            lock (openClose) DisposeHandle();
        }

        private void DisposeHandle()
        {
            use.EnterWriteLock();
            try
            {
                if (handle == IntPtr.Zero) return;
                if (Native.IsOpen(handle) == 1)
                    Native.Close(handle);
                Native.Destroy(handle);
                handle = IntPtr.Zero;
                handlerFailure = null;
            }
            finally
            {
                use.ExitWriteLock();
            }
        }

        public bool IsOpen { get { return Shared(h => Native.IsOpen(h)) == 1; } }
        public bool IsLaserOn { get { return Shared(h => Native.IsLaserOn(h)) == 1; } }

        /// <summary>The messages of this sensor's latest call, one per line.</summary>
        public string LastMessage { get { return SharedValue(h => MessageOf(h)); } }

        // ---- switches ------------------------------------------------------

        /// <summary>Fast exchange: an exchange ends as soon as a whole, valid
        /// reply is in, instead of after the fixed reply pause.</summary>
        /// <exception cref="NotSupportedException">the library has no such switch</exception>
        public void SetFastExchange(bool on)
        {
            Native.IntFn function = Require(Native.SetFastExchange, "vexo_sensor_set_fast_exchange");
            Shared(h => function(h, on ? 1 : 0));
        }

        /// <summary>The library's trace of written bytes on standard output.</summary>
        /// <exception cref="NotSupportedException">the library has no such switch</exception>
        public void SetTrace(bool on)
        {
            Native.IntFn function = Require(Native.SetTrace, "vexo_sensor_set_trace");
            Shared(h => function(h, on ? 1 : 0));
        }

        // ---- operations ------------------------------------------------------

        /// <summary>Reads the status with temperature and humidity (one exchange).</summary>
        public SensorStatus Status()
        {
            Native.RawStatus raw = default(Native.RawStatus);
            Shared(h => Native.Status(h, out raw));
            return new SensorStatus(raw.SensorStatus != 0, raw.Temperature, raw.Humidity, raw.DataValid != 0);
        }

        /// <summary>Switches the line laser on with the duty values, opening
        /// <see cref="Port"/> if needed, or off.</summary>
        public void Laser(bool on, int word = DefaultDutyWord, int dutyByte = DefaultDutyByte)
        {
            if (!on)
            {
                Shared(h => Native.LaserOff(h));
                return;
            }
            if (Port == null)
                throw new InvalidOperationException("no port to open");
            byte[] port = PortBytes(Port);
            Opening(h => Native.LaserOn(h, port, word, dutyByte));
        }

        /// <summary>Sets the duty values of a laser this object switched on.</summary>
        public void SetDuty(int word, int dutyByte) { Shared(h => Native.SetDuty(h, word, dutyByte)); }

        /// <summary>Switches the camera on or off (one exchange).</summary>
        public void Camera(bool on) { Shared(h => Native.SetCamera(h, on ? 1 : 0)); }

        /// <summary>Resets the sensor; the port stays open.</summary>
        public void Reset() { Shared(h => Native.Reset(h)); }

        /// <summary>The device information text in the sensor's flash (UTF-8,
        /// at most 474 bytes when stored).</summary>
        public string DeviceInfo
        {
            get { return ReadText(Native.DeviceInfo); }
            set
            {
                byte[] text = TextBytes(value, "device information");
                Shared(h => Native.SetDeviceInfo(h, text));
            }
        }

        /// <summary>The program information text in the sensor's flash.</summary>
        public string ProgramInfo { get { return ReadText(Native.ProgramInfo); } }

        /// <summary>The 4 x 3 calibration matrix from the sensor's flash.</summary>
        public double[,] Matrix()
        {
            var values = new double[Native.MatrixElements];
            Shared(h => Native.LoadMatrix(h, values, (UIntPtr)Native.MatrixElements));
            var matrix = new double[4, 3];
            Buffer.BlockCopy(values, 0, matrix, 0, values.Length * sizeof(double));
            return matrix;
        }

        /// <summary>Stores a 4 x 3 matrix in the sensor's flash; another shape
        /// is refused before anything is sent.</summary>
        public void SaveMatrix(double[,] matrix)
        {
            if (matrix == null)
                throw new ArgumentNullException(nameof(matrix));
            if (matrix.GetLength(0) != 4 || matrix.GetLength(1) != 3)
                throw new ArgumentException(string.Format("the calibration matrix must be 4 x 3, not {0} x {1}",
                                                          matrix.GetLength(0), matrix.GetLength(1)), nameof(matrix));
            var values = new double[Native.MatrixElements];
            Buffer.BlockCopy(matrix, 0, values, 0, values.Length * sizeof(double));
            Shared(h => Native.SaveMatrix(h, values, (UIntPtr)Native.MatrixElements));
        }

        /// <summary>Writes a firmware image and waits for the sensor's verdict
        /// (the transfer plus about 10 s).</summary>
        /// <param name="image">the image's bytes</param>
        /// <param name="progress">if given, told the bytes sent and the total
        /// as the image goes out, on the calling thread</param>
        /// <exception cref="NotSupportedException">a progress was given and the
        /// library reports none</exception>
        public void Update(byte[] image, IProgress<(long sent, long total)> progress = null)
        {
            if (image == null)
                throw new ArgumentNullException(nameof(image));
            if (progress == null)
            {
                Shared(h => Native.Update(h, image, (UIntPtr)image.Length));
                return;
            }
            Native.UpdateWithProgressFn function =
                Require(Native.UpdateWithProgress, "vexo_sensor_update_with_progress");
            Native.ProgressCallback report = (sent, total, context) => Guard(
                () => progress.Report(((long)sent.ToUInt64(), (long)total.ToUInt64())));
            Shared(h => function(h, image, (UIntPtr)image.Length, report, IntPtr.Zero));
            GC.KeepAlive(report);
        }

        // ---- helpers ---------------------------------------------------------

        private IList<string> ListPorts()
        {
            return SharedValue(h =>
            {
                UIntPtr needed;
                int code = Native.Ports(h, null, UIntPtr.Zero, out needed);
                while (code == Native.EBufferTooSmall)
                {
                    var buffer = new byte[(int)needed.ToUInt64()];
                    code = Native.Ports(h, buffer, (UIntPtr)buffer.Length, out needed);
                    if (code == Native.Ok)
                        return SplitNames(buffer, (int)needed.ToUInt64());
                }
                Check(h, code);
                return (IList<string>)new List<string>();
            });
        }

        private static IList<string> SplitNames(byte[] list, int length)
        {
            var names = new List<string>();
            int start = 0;
            for (int i = 0; i < length; ++i)
            {
                if (list[i] != 0) continue;
                if (i > start) names.Add(PortText(list, start, i - start));
                start = i + 1;
            }
            return names;
        }

        private string ReadText(Native.BufferFn function)
        {
            var buffer = new byte[Native.InfoBufferSize];
            UIntPtr length = UIntPtr.Zero;
            Shared(h => function(h, buffer, (UIntPtr)buffer.Length, out length));
            int size = Math.Max(0, (int)length.ToUInt64() - 1);
            return Encoding.UTF8.GetString(buffer, 0, Math.Min(size, buffer.Length));
        }

        private static T Require<T>(T function, string name) where T : class
        {
            if (function == null)
                throw new NotSupportedException("this release of the sensor library has no " + name);
            return function;
        }

        // Port names pass as bytes: the system's ANSI code page on Windows
        // (as the library's CreateFileA takes them), UTF-8 elsewhere.
        private static byte[] PortBytes(string port)
        {
            if (Native.IsWindows)
            {
                IntPtr ansi = Marshal.StringToHGlobalAnsi(TextCheck(port, "a port name"));
                try
                {
                    var bytes = new List<byte>();
                    for (int i = 0; Marshal.ReadByte(ansi, i) != 0; ++i) bytes.Add(Marshal.ReadByte(ansi, i));
                    bytes.Add(0);
                    return bytes.ToArray();
                }
                finally
                {
                    Marshal.FreeHGlobal(ansi);
                }
            }
            return TextBytes(port, "a port name");
        }

        private static string PortText(byte[] list, int start, int count)
        {
            if (!Native.IsWindows) return Encoding.UTF8.GetString(list, start, count);
            IntPtr ansi = Marshal.AllocHGlobal(count);
            try
            {
                Marshal.Copy(list, start, ansi, count);
                return Marshal.PtrToStringAnsi(ansi, count);
            }
            finally
            {
                Marshal.FreeHGlobal(ansi);
            }
        }

        private static string TextCheck(string text, string what)
        {
            if (text == null)
                throw new ArgumentNullException(what);
            if (text.IndexOf('\0') >= 0)
                throw new ArgumentException(what + " cannot contain a zero character");
            return text;
        }

        private static byte[] TextBytes(string text, string what)
        {
            byte[] encoded = Encoding.UTF8.GetBytes(TextCheck(text, what));
            Array.Resize(ref encoded, encoded.Length + 1);
            return encoded;
        }

        private static string MessageOf(IntPtr h)
        {
            // Another thread's call may change the text between sizing and
            // copying: copy again until the whole text fitted.
            var buffer = new byte[(int)Native.Message(h, null, UIntPtr.Zero).ToUInt64() + 1];
            while (true)
            {
                int size = (int)Native.Message(h, buffer, (UIntPtr)buffer.Length).ToUInt64();
                if (size < buffer.Length)
                    return Encoding.UTF8.GetString(buffer, 0, size);
                buffer = new byte[size + 1];
            }
        }

        private void ForwardMessage(IntPtr userData, IntPtr text, int color)
        {
            EventHandler<SensorMessageEventArgs> handlers = Message;
            if (handlers == null) return;
            Guard(() => handlers(this, new SensorMessageEventArgs(Utf8At(text), color)));
        }

        private static string Utf8At(IntPtr text)
        {
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) ++length;
            var bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        // No exception may unwind through the library's frames: the first one
        // a handler throws is kept and thrown once the library has returned.
        private static void Guard(Action handler)
        {
            try
            {
                handler();
            }
            catch (Exception failure)
            {
                if (handlerFailure == null) handlerFailure = failure;
            }
        }

        private int Check(IntPtr h, int code, bool opens = false)
        {
            Exception failure = handlerFailure;
            handlerFailure = null;
            if (failure != null)
                throw new TargetInvocationException(failure);
            if (code >= 0)
                return code;
            string message = MessageOf(h);
            int openFailure = opens && Native.OpenFailure != null ? Native.OpenFailure(h) : 0;
            throw VexoException.From(code, Marshal.PtrToStringAnsi(Native.ResultName(code)), message, openFailure);
        }

        private int Shared(Func<IntPtr, int> call)
        {
            return SharedValue(h => Check(h, call(h)));
        }

        // A call that opens the port: its failure says why the open failed.
        private int Opening(Func<IntPtr, int> call)
        {
            return SharedValue(h => Check(h, call(h), true));
        }

        private T SharedValue<T>(Func<IntPtr, T> call)
        {
            use.EnterReadLock();
            try
            {
                return call(Live());
            }
            finally
            {
                use.ExitReadLock();
            }
        }

        private IntPtr Live()
        {
            if (handle == IntPtr.Zero)
                throw new ObjectDisposedException(nameof(Sensor));
            return handle;
        }
    }
}
