using System;

namespace Vexo.LaserControl
{
    /// <summary>A failed call of the sensor library: its result code, the
    /// code's name and the messages the call left (UTF-8 text of the library,
    /// one per line).</summary>
    public class VexoException : Exception
    {
        public VexoException(int code, string name, string libraryMessage)
            : base(string.IsNullOrEmpty(libraryMessage) ? name : name + ": " + libraryMessage)
        {
            Code = code;
            Name = name;
            LibraryMessage = libraryMessage ?? "";
        }

        /// <summary>The library's result code (negative).</summary>
        public int Code { get; }
        /// <summary>The code's name, such as "VEXO_E_FAILED".</summary>
        public string Name { get; }
        /// <summary>The library's messages of the failed call.</summary>
        public string LibraryMessage { get; }

        // Why an open failed (TPortOpenFailure, vexo_sensor_open_failure).
        internal const int OpenNotListed = 1;
        internal const int OpenMissing = 2;
        internal const int OpenPermissionDenied = 3;
        internal const int OpenBusy = 4;

        // The C interface gives one code for every sensor failure; a failed
        // open also says why (openFailure, 0 when not known), and otherwise
        // the library's message says which check failed.
        internal static VexoException From(int code, string name, string message, int openFailure = 0)
        {
            switch (openFailure)
            {
                case OpenNotListed:
                case OpenMissing:
                    return new PortNotFoundException(code, name, message);
                case OpenPermissionDenied:
                    return new PermissionDeniedException(code, name, message);
                case OpenBusy:
                    return new PortBusyException(code, name, message);
            }
            if (code == Native.EFailed && message.Contains("不存在此串口"))
                return new PortNotFoundException(code, name, message);
            if (code == Native.EFailed && message.Contains("串口状态错误"))
                return new NoReplyException(code, name, message);
            return new VexoException(code, name, message);
        }
    }

    /// <summary>The port named is not one the library sees.</summary>
    public class PortNotFoundException : VexoException
    {
        public PortNotFoundException(int code, string name, string libraryMessage)
            : base(code, name, libraryMessage) { }
    }

    /// <summary>The sensor sent nothing back within the exchange's time.</summary>
    public class NoReplyException : VexoException
    {
        public NoReplyException(int code, string name, string libraryMessage)
            : base(code, name, libraryMessage) { }
    }

    /// <summary>Another program (or another Sensor) holds the port.</summary>
    public class PortBusyException : VexoException
    {
        public PortBusyException(int code, string name, string libraryMessage)
            : base(code, name, libraryMessage) { }
    }

    /// <summary>The user may not use the port (Linux: not in its group,
    /// such as dialout).</summary>
    public class PermissionDeniedException : VexoException
    {
        public PermissionDeniedException(int code, string name, string libraryMessage)
            : base(code, name, libraryMessage) { }
    }
}
