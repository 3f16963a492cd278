"""Assess one synthetic control loop and print what a plant engineer reads first.

The loop: a temperature controller (TIC-205) over two hours sampled every second. The process
is first order with dead time (gain 1 degC per % valve, time constant 30 s, dead time 5 s),
driven through a valve with a little stiction (1.5 % stick band) under PI control, so the
loop cycles with a period of about two and a half minutes. PV carries measurement noise and a
slow load disturbance; the setpoint steps twice. Everything is seeded: every run prints the
same.

It also draws the loop's result charts and saves them as PNG files into a folder: the one given
as the first argument, else ./demo_charts.
"""

import os
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no window

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib import font_manager  # noqa: E402

import loopguard.loop_dispatch as ld  # noqa: E402
import loopguard.report_charts as rc  # noqa: E402

N = 7200  # two hours at 1 s


def simulate(seed=20250307):
    rng = np.random.default_rng(seed)
    gain, tau, dead = 1.0, 30.0, 5  # degC/%, s, samples
    kc, ti = 1.0, 20.0  # PI: %/degC, s
    stick, slip = 1.5, 1.4  # valve stick band and slip jump, % of travel
    a = np.exp(-1.0 / tau)

    sp = np.full(N, 60.0)
    sp[2400:] = 62.0
    sp[4800:] = 59.0
    load = np.cumsum(rng.normal(0.0, 0.003, N))  # slow drift of the heat demand, degC
    load -= np.linspace(0.0, load[-1], N)  # no net drift over the record
    noise = rng.normal(0.0, 0.05, N)

    pv = np.empty(N)
    op = np.empty(N)
    y = 50.0  # process rise above 10 degC ambient; steady at valve 50 %
    valve = 49.3  # stuck a little off the position the process needs
    u = 50.0
    valve_hist = np.full(N, valve)
    e_prev = 0.0
    for k in range(N):
        pv[k] = 10.0 + y + load[k] + noise[k]
        e = sp[k] - pv[k]
        u = float(np.clip(u + kc * (e - e_prev) + kc / ti * e, 0.0, 100.0))  # velocity form
        e_prev = e
        op[k] = u
        # stick-slip valve: it moves only once the controller output has left the stick band,
        # then jumps to within (stick - slip) of the output
        if abs(u - valve) > stick:
            valve = u - np.sign(u - valve) * (stick - slip)
        valve_hist[k] = valve
        v_in = valve_hist[k - dead] if k >= dead else valve_hist[0]
        y = a * y + gain * (1.0 - a) * v_in
    return sp, op, pv


def build_request():
    sp, op, pv = simulate()
    loop_data = {"SP": sp, "OP": op, "PV": pv}
    try:  # the host's mode coding, when its module is installed
        from loopguard.runstate_consts import MODE_AUTO

        loop_data["MODE"] = np.full(N, float(MODE_AUTO[0]))
    except ImportError:
        pass  # no MODE: the controller mode is rebuilt from OP
    return {
        "loop_info": {
            "loop_id": 205,
            "loop_name": "TIC-205",
            "data_sampling_time": 1,
            "disp_sampling_time": 0,
            "save_csv": 0,
        },
        "loop_data": loop_data,
        "loop_property": {
            "Three_Sigma": {"flag": 0, "auto": 0.0, "manual": 1.0, "sppct": 2.0, "histbest": 1.0},
            "WPV_High_Limit": {"manual": 0.0},  # no manual load limits
            "WPV_Low_Limit": {"manual": 0.0},
        },
    }


def show(value):
    if value is None or (isinstance(value, (int, float)) and value == -1):
        return "not computed"
    return str(value)


def period_text(samples):
    if not isinstance(samples, (int, np.integer)) or samples <= 0:
        return "-"
    m, s = divmod(int(samples), 60)
    return f"{m} min {s} s" if m else f"{s} s"


def save_charts(response, folder, diagnosis):
    """Draws the result charts of the whole record and saves each as a PNG file in folder;
    returns the file names."""
    os.makedirs(folder, exist_ok=True)
    charts = [
        ("overall_score.png", rc.comprehensive_score_plot),
        ("auto_rate_saturation.png", rc.auto_socre_plot),
        ("bias_benchmark.png", rc.PV_bias_benchmark_plot),
        ("oscillation.png", rc.oscillation_plot),
    ]
    if diagnosis:
        charts.append(("diagnosis.png", rc.diagnosis_plot_1))
    result = response["loop_result"]
    for name, draw in charts:
        draw(response["loop_info"], result, 0, len(result["PV"]))
        fig = plt.gcf()
        fig.savefig(os.path.join(folder, name))
        plt.close(fig)
    return [name for name, _ in charts]


def main(charts_folder="demo_charts"):
    request = build_request()
    print("Raw MODE and WPV entries as the dispatcher echoes them:")
    diagnosis = True
    response = ld.Loopguard_main(request, diagnosis_flag=diagnosis)

    result = response["loop_result"]
    print(f"\nLoop {request['loop_info']['loop_name']} (ID {request['loop_info']['loop_id']}), "
          f"{N} samples at 1 s, display step {request['loop_info']['disp_sampling_time']}")
    print(f"Codes: error {response['error_code']}, warning {response['warning_code']}")
    print(f"State: {result['loop_state_str']} / {result['loop_state_str_EN']}")
    print("\nScores (1 to 100, higher is better):")
    rows = [
        ("comprehensive", "comprehensive_score"),
        ("oscillation (loop)", "LOOP_oscillation_score"),
        ("  PV / OP / SP", None),
        ("static offset PV-SP", "PV_bias_score"),
        ("three-sigma benchmark", "PV_benchmark_score"),
        ("valve saturation", "OP_saturation_score"),
        ("load", "device_load_score"),
    ]
    for label, k in rows:
        if k is None:
            parts = [show(result[f"{s}_oscillation_score"]) for s in ("PV", "OP", "SP")]
            print(f"  {label:<24}{' / '.join(parts)}")
        else:
            print(f"  {label:<24}{show(result[k])}")
    print(f"  {'typical period':<24}{period_text(result['Typical_oscillation_period'])}")
    print(f"  {'auto rate %':<24}{show(result['mode_est_auto_rate'])}")
    print(f"  {'PID integral index':<24}{show(result['PID_integral_index'])}")
    print(f"  {'nonlinearity rate':<24}{show(result['Loop_nonlinear_rate'])}")
    update = response["loop_property_update"]
    if "Three_Sigma" in update:
        print(f"  {'learned 3-sigma band':<24}{update['Three_Sigma']['auto']:.4g} degC")
    print("\nMessage (CN):", result["Monitor_Res_Msg_CN"] or "-")
    print("Message (EN):", result["Monitor_Res_Msg_EN"] or "-")
    if result.get("Diagnosis_Msg_Str_1"):
        print("Diagnosis:   ", result["Diagnosis_Msg_Str_1"])

    names = save_charts(response, charts_folder, diagnosis)
    sans = font_manager.findfont(font_manager.FontProperties(family=["sans-serif"]))
    print(f"\nCharts in {os.path.abspath(charts_folder)}/: {', '.join(names)} "
          f"(text in {font_manager.get_font(sans).family_name})")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:2]))
