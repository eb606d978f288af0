// The C interface of vexoLaserControl (vexoLaserControl_c.h), loaded by hand:
// the library's file name differs by system (vexoLaserControl.dll,
// libvexoLaserControl.so.1), which one [DllImport] name cannot say for both
// Mono and .NET, and functions of newer releases must be optional.
using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Vexo.LaserControl
{
    internal static class Native
    {
        internal const int MatrixElements = 12;
        internal const int InfoBufferSize = 512;

        internal const int Ok = 0;
        internal const int EFailed = -1;
        internal const int EArgument = -3;
        internal const int EBufferTooSmall = -4;

        [StructLayout(LayoutKind.Sequential)]
        internal struct RawStatus
        {
            public int SensorStatus;
            public int Temperature;
            public int Humidity;
            public int DataValid;
        }

        // Buffers the library fills are [Out]: the arrays are pinned, not
        // copied, on every runtime, but the attribute says what they are for.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void MessageCallback(IntPtr userData, IntPtr text, int color);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ProgressCallback(UIntPtr sent, UIntPtr total, IntPtr context);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr ResultNameFn(int result);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr CreateFn();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void DestroyFn(IntPtr sensor);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate UIntPtr MessageFn(IntPtr sensor, [Out] byte[] buffer, UIntPtr size);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int SetMessageCallbackFn(IntPtr sensor, MessageCallback callback, IntPtr userData);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int BufferFn(IntPtr sensor, [Out] byte[] buffer, UIntPtr size, out UIntPtr length);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int TextFn(IntPtr sensor, byte[] text);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int HandleFn(IntPtr sensor);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int IntFn(IntPtr sensor, int value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int TwoIntFn(IntPtr sensor, int word, int value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int LaserOnFn(IntPtr sensor, byte[] port, int word, int value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int StatusFn(IntPtr sensor, out RawStatus status);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int MatrixFn(IntPtr sensor, [In, Out] double[] matrix, UIntPtr count);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int UpdateFn(IntPtr sensor, byte[] image, UIntPtr size);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int UpdateWithProgressFn(IntPtr sensor, byte[] image, UIntPtr size,
                                                   ProgressCallback progress, IntPtr context);

        internal static readonly ResultNameFn ResultName;
        internal static readonly CreateFn Create;
        internal static readonly DestroyFn Destroy;
        internal static readonly MessageFn Message;
        internal static readonly SetMessageCallbackFn SetMessageCallback;
        internal static readonly BufferFn Ports;
        internal static readonly TextFn Open;
        internal static readonly HandleFn Close;
        internal static readonly HandleFn IsOpen;
        internal static readonly HandleFn IsLaserOn;
        internal static readonly LaserOnFn LaserOn;
        internal static readonly HandleFn LaserOff;
        internal static readonly TwoIntFn SetDuty;
        internal static readonly IntFn SetCamera;
        internal static readonly StatusFn Status;
        internal static readonly HandleFn Reset;
        internal static readonly BufferFn DeviceInfo;
        internal static readonly TextFn SetDeviceInfo;
        internal static readonly BufferFn ProgramInfo;
        internal static readonly MatrixFn LoadMatrix;
        internal static readonly MatrixFn SaveMatrix;
        internal static readonly UpdateFn Update;
        // Added in a later release of the library: null where it lacks them.
        internal static readonly IntFn SetFastExchange;
        internal static readonly IntFn SetTrace;
        internal static readonly UpdateWithProgressFn UpdateWithProgress;
        internal static readonly HandleFn OpenFailure;

        internal static bool IsWindows
        {
            get { return Path.DirectorySeparatorChar == '\\'; }
        }

        static Native()
        {
            IntPtr library = LoadLibrary();
            ResultName = Bind<ResultNameFn>(library, "vexo_result_name");
            Create = Bind<CreateFn>(library, "vexo_sensor_create");
            Destroy = Bind<DestroyFn>(library, "vexo_sensor_destroy");
            Message = Bind<MessageFn>(library, "vexo_sensor_message");
            SetMessageCallback = Bind<SetMessageCallbackFn>(library, "vexo_sensor_set_message_callback");
            Ports = Bind<BufferFn>(library, "vexo_sensor_ports");
            Open = Bind<TextFn>(library, "vexo_sensor_open");
            Close = Bind<HandleFn>(library, "vexo_sensor_close");
            IsOpen = Bind<HandleFn>(library, "vexo_sensor_is_open");
            IsLaserOn = Bind<HandleFn>(library, "vexo_sensor_is_laser_on");
            LaserOn = Bind<LaserOnFn>(library, "vexo_sensor_laser_on");
            LaserOff = Bind<HandleFn>(library, "vexo_sensor_laser_off");
            SetDuty = Bind<TwoIntFn>(library, "vexo_sensor_set_duty");
            SetCamera = Bind<IntFn>(library, "vexo_sensor_set_camera");
            Status = Bind<StatusFn>(library, "vexo_sensor_status");
            Reset = Bind<HandleFn>(library, "vexo_sensor_reset");
            DeviceInfo = Bind<BufferFn>(library, "vexo_sensor_device_info");
            SetDeviceInfo = Bind<TextFn>(library, "vexo_sensor_set_device_info");
            ProgramInfo = Bind<BufferFn>(library, "vexo_sensor_program_info");
            LoadMatrix = Bind<MatrixFn>(library, "vexo_sensor_load_matrix");
            SaveMatrix = Bind<MatrixFn>(library, "vexo_sensor_save_matrix");
            Update = Bind<UpdateFn>(library, "vexo_sensor_update");
            SetFastExchange = BindOptional<IntFn>(library, "vexo_sensor_set_fast_exchange");
            SetTrace = BindOptional<IntFn>(library, "vexo_sensor_set_trace");
            UpdateWithProgress = BindOptional<UpdateWithProgressFn>(library, "vexo_sensor_update_with_progress");
            OpenFailure = BindOptional<HandleFn>(library, "vexo_sensor_open_failure");
        }

        private static T Bind<T>(IntPtr library, string name) where T : class
        {
            T function = BindOptional<T>(library, name);
            if (function == null)
                throw new EntryPointNotFoundException("the sensor library exports no " + name);
            return function;
        }

        private static T BindOptional<T>(IntPtr library, string name) where T : class
        {
            IntPtr address = IsWindows ? Windows.GetProcAddress(library, name) : Posix.dlsym(library, name);
            return address == IntPtr.Zero ? null : Marshal.GetDelegateForFunctionPointer<T>(address);
        }

        // VEXOLASER_LIBRARY names the library file (as for the Python
        // package); else the copy beside this assembly, the one NuGet puts
        // under runtimes/, and last the system's search.
        private static IntPtr LoadLibrary()
        {
            string file = IsWindows ? "vexoLaserControl.dll" : "libvexoLaserControl.so.1";
            string named = Environment.GetEnvironmentVariable("VEXOLASER_LIBRARY");
            if (!string.IsNullOrEmpty(named))
                return LoadOrThrow(named);
            // A single-file .NET program has no assembly location.
            string location = typeof(Native).Assembly.Location;
            string here = string.IsNullOrEmpty(location) ? AppContext.BaseDirectory : Path.GetDirectoryName(location);
            string rid = IsWindows ? "win-x64" : "linux-x64";
            foreach (string candidate in new[] {
                         Path.Combine(here, file), Path.Combine(here, "runtimes", rid, "native", file) })
            {
                if (File.Exists(candidate))
                    return LoadOrThrow(candidate);
            }
            return LoadOrThrow(file);
        }

        private static IntPtr LoadOrThrow(string file)
        {
            IntPtr library;
            string why;
            if (IsWindows)
            {
                // With a path, the DLLs it imports are looked for beside it.
                uint flags = Path.IsPathRooted(file) ? Windows.LoadWithAlteredSearchPath : 0;
                library = Windows.LoadLibraryExW(file, IntPtr.Zero, flags);
                why = "Windows error " + Marshal.GetLastWin32Error();
            }
            else
            {
                library = Posix.dlopen(file, Posix.RtldNow);
                IntPtr error = library == IntPtr.Zero ? Posix.dlerror() : IntPtr.Zero;
                why = error == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(error);
            }
            if (library == IntPtr.Zero)
                throw new DllNotFoundException("cannot load the sensor library " + file + ": " + why);
            return library;
        }

        private static class Windows
        {
            internal const uint LoadWithAlteredSearchPath = 0x00000008;

            [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
            internal static extern IntPtr LoadLibraryExW(string file, IntPtr reserved, uint flags);

            [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true)]
            internal static extern IntPtr GetProcAddress(IntPtr module, string name);
        }

        private static class Posix
        {
            internal const int RtldNow = 2;

            // libdl.so.2 exists on every glibc system, also where libc
            // itself holds these functions.
            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlopen(string file, int flags);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlsym(IntPtr library, string name);

            [DllImport("libdl.so.2")]
            internal static extern IntPtr dlerror();
        }
    }
}
