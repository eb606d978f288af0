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

        // The C interface gives one code for every sensor failure; the
        // library's message says which check failed.
        internal static VexoException From(int code, string name, string message)
        {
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
}
