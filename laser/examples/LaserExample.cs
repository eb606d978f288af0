// A minimal C# host of the laser sensor: reads the status, the device
// information and the calibration matrix, and writes a firmware image when
// one is given, showing its progress.
//
//   mcs -out:LaserExample.exe -r:Vexo.LaserControl.dll LaserExample.cs
//   mono LaserExample.exe /dev/ttyUSB0 [image.bin]      (Windows: LaserExample.exe COM3)
using System;
using System.IO;
using Vexo.LaserControl;

// Prints each report on the calling thread, as it comes.
internal sealed class ShowProgress : IProgress<ValueTuple<long, long>>
{
    public void Report(ValueTuple<long, long> value)
    {
        Console.WriteLine("update: {0} of {1} bytes", value.Item1, value.Item2);
    }
}

internal static class LaserExample
{
    private static int Main(string[] args)
    {
        if (args.Length < 1 || args.Length > 2)
        {
            Console.Error.WriteLine("usage: LaserExample PORT [IMAGE]");
            Console.Error.WriteLine("ports: " + string.Join(", ", Sensor.Ports()));
            return 2;
        }
        try
        {
            using (var sensor = new Sensor(args[0]))
            {
                sensor.Message += (_, message) => Console.WriteLine("log: " + message.Text);
                sensor.Open();
                Console.WriteLine("status: " + sensor.Status());
                Console.WriteLine("device information: " + sensor.DeviceInfo);
                double[,] matrix = sensor.Matrix();
                Console.WriteLine("calibration matrix in the sensor:");
                for (int row = 0; row < matrix.GetLength(0); ++row)
                    Console.WriteLine("  {0,12:F6} {1,12:F6} {2,12:F6}", matrix[row, 0], matrix[row, 1], matrix[row, 2]);
                if (args.Length == 2)
                {
                    byte[] image = File.ReadAllBytes(args[1]);
                    sensor.Update(image, Sensor.HasUpdateProgress ? new ShowProgress() : null);
                    Console.WriteLine("update: done");
                }
                sensor.Close();
            }
        }
        catch (VexoException error)
        {
            Console.Error.WriteLine("failed: " + error.Message);
            return 1;
        }
        return 0;
    }
}
