-- Demo data set of the local demo server: a few units, metrics and sources,
-- 36 tags, and two weeks of one-minute samples per tag ending now. Run with
-- psql (autocommit) in a fresh copy of vorn_template; scripts/run does that
-- once for vorn_default.

\set ON_ERROR_STOP on
SET client_min_messages = warning;

INSERT INTO units (unit_id, unit_name, unit_name_zh, unit_symbol, unit_type, description) VALUES
  (1, 'degree Celsius',       '摄氏度',       '°C',   'temperature', '{"zh": "温度单位", "precision": 1}'),
  (2, 'kilopascal',           '千帕',         'kPa',  'pressure',    '{"zh": "压力单位", "precision": 2}'),
  (3, 'cubic metre per hour', '立方米每小时', 'm³/h', 'flow',        '{"zh": "体积流量单位", "precision": 2}'),
  (4, 'kilowatt',             '千瓦',         'kW',   'power',       '{"zh": "功率单位", "precision": 1}'),
  (5, 'percent',              '百分比',       '%',    'ratio',       '{"zh": "比例", "precision": 1}'),
  (6, 'revolutions per minute', '转每分',     'rpm',  'speed',       '{"zh": "转速单位", "precision": 0}');

INSERT INTO metrics (metric_id, metric_name, metric_name_zh, unit_id, data_type, aggregation_method,
                     retention_policy, description) VALUES
  (1, 'temperature', '温度', 1, 'REAL', 'AVG', '{"raw_days": 365}', '{"zh": "介质温度"}'),
  (2, 'pressure',    '压力', 2, 'REAL', 'AVG', '{"raw_days": 365}', '{"zh": "管道压力"}'),
  (3, 'flow',        '流量', 3, 'REAL', 'SUM', '{"raw_days": 180}', '{"zh": "瞬时流量"}'),
  (4, 'power',       '功率', 4, 'REAL', 'AVG', '{"raw_days": 180}', '{"zh": "有功功率"}'),
  (5, 'level',       '液位', 5, 'REAL', 'LAST', NULL,               '{"zh": "储罐液位"}'),
  (6, 'speed',       '转速', 6, 'REAL', 'MAX', NULL,               '{"zh": "电机转速"}');

INSERT INTO sources (source_id, source_name, source_type, interval_msec, status, protocol, endpoint,
                     auth_config, conn_policy, description) VALUES
  (1, 'PLC-Line1', 'PLC', 1000, 'ACTIVE', 'OPC-UA', 'opc.tcp://127.0.0.1:4840/line1',
   '{"mode": "anonymous"}', '{"retry_seconds": 5, "timeout_ms": 3000}', '{"zh": "一号生产线控制器", "site": "东厂区"}'),
  (2, 'Meter-Bus', 'METER', 5000, 'ACTIVE', 'MODBUS-TCP', 'tcp://127.0.0.1:502',
   NULL, '{"retry_seconds": 10}', '{"zh": "能耗计量总线", "site": "配电室"}'),
  (3, 'Simulator', 'SIMULATION', 60000, 'MAINTENANCE', 'SIMULATION', 'sim://demo',
   NULL, NULL, '{"zh": "演示用模拟数据源"}');

-- Six devices with six measurements each.
INSERT INTO tags (tag_id, tag_name, description, is_deleted, metric_id, positive_error, negative_error,
                  source_id, source_tagname)
SELECT (d.n - 1) * 6 + m.metric_id,
       format('%s.%s', d.code, upper(m.metric_name)),
       jsonb_build_object('显示名', d.zh || m.metric_name_zh,
                          'device', d.code,
                          'area', d.area,
                          'note', CASE WHEN m.metric_id = 1 THEN '超过上限时报警' ELSE '' END),
       (d.n = 6 AND m.metric_id = 6),
       m.metric_id,
       0.5 * m.metric_id,
       0.5 * m.metric_id,
       CASE WHEN m.metric_id = 4 THEN 2 WHEN d.n = 6 THEN 3 ELSE 1 END,
       format('ns=2;s=%s/%s', d.code, m.metric_name)
  FROM (VALUES (1, 'BOILER1', '一号锅炉', '东厂区'),
               (2, 'BOILER2', '二号锅炉', '东厂区'),
               (3, 'PUMP1',   '一号水泵', '泵房'),
               (4, 'PUMP2',   '二号水泵', '泵房'),
               (5, 'TANK1',   '一号储罐', '罐区'),
               (6, 'SIM1',    '模拟设备', '实验室')) AS d(n, code, zh, area)
 CROSS JOIN metrics m;

-- Two weeks of one-minute samples per tag, and the days around the export
-- self-test's fixed window every five minutes: a daily wave around a level of
-- the tag's metric, some noise, a few missing values and bad-quality rows.
SELECT setseed(0.42);
INSERT INTO tsdata (time_stamp, tag_id, value, value_quality)
SELECT t.ts,
       g.tag_id,
       CASE WHEN random() < 0.002 THEN NULL
            ELSE (g.base + g.amp * sin(2 * pi() * extract(epoch FROM t.ts) / 86400 + g.tag_id)
                  + g.amp * 0.05 * (random() - 0.5))::real END,
       CASE WHEN random() < 0.85 THEN NULL WHEN random() < 0.93 THEN 256 ELSE 0 END::smallint
  FROM (SELECT tag_id,
               CASE metric_id WHEN 1 THEN 80 WHEN 2 THEN 350 WHEN 3 THEN 120
                              WHEN 4 THEN 450 WHEN 5 THEN 60 ELSE 1480 END AS base,
               CASE metric_id WHEN 1 THEN 6 WHEN 2 THEN 25 WHEN 3 THEN 30
                              WHEN 4 THEN 80 WHEN 5 THEN 15 ELSE 40 END AS amp
          FROM tags) AS g
 CROSS JOIN (SELECT ts FROM generate_series(date_trunc('minute', now()) - interval '14 days',
                                           date_trunc('minute', now()) - interval '1 minute',
                                           interval '1 minute') AS ts
             UNION ALL
             -- The fixed window of vorn-export (2025-07-25 08:00 to 2025-08-01
             -- 08:00 in any time zone), every five minutes.
             SELECT ts FROM generate_series(timestamptz '2025-07-24 00:00:00+00',
                                           timestamptz '2025-08-02 23:55:00+00',
                                           interval '5 minutes') AS ts
              WHERE ts < date_trunc('minute', now()) - interval '14 days') AS t(ts);

CALL refresh_continuous_aggregate('tsdata_minutely', NULL, NULL);
CALL refresh_continuous_aggregate('tsdata_hourly', NULL, NULL);
CALL refresh_continuous_aggregate('tsdata_daily', NULL, NULL);

-- Chunks that ended more than a week ago are kept compressed.
SELECT count(compress_chunk(format('%I.%I', chunk_schema, chunk_name)::regclass)) AS compressed_chunks
  FROM timescaledb_information.chunks
 WHERE hypertable_name = 'tsdata' AND NOT is_compressed AND range_end <= now() - interval '7 days';

ANALYZE;
