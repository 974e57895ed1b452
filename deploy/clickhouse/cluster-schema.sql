-- The RIC's tables on a cluster: on every shard, the local tables, and over
-- them Distributed tables under the names the RIC writes to. @DB@ and
-- @CLUSTER@ are filled in by chctl.
--
-- Both Distributed tables shard by node_id, so that every row of a node
-- lives on one shard: the store's exactly-once resend depends on it.
-- The columns must be the ones the store writes; the store checks them at
-- start-up and refuses a mismatch.
CREATE DATABASE IF NOT EXISTS @DB@;

CREATE TABLE IF NOT EXISTS @DB@.samples_local (
  node_id String, tstamp Int64, rnti UInt32, rbid UInt8, mode UInt8,
  txpdu_pkts UInt32, txpdu_bytes UInt32, txpdu_wt_ms UInt32, txpdu_dd_pkts UInt32, txpdu_dd_bytes UInt32,
  txpdu_retx_pkts UInt32, txpdu_retx_bytes UInt32, txpdu_segmented UInt32, txpdu_status_pkts UInt32,
  txpdu_status_bytes UInt32, txbuf_occ_bytes UInt32, txbuf_occ_pkts UInt32,
  rxpdu_pkts UInt32, rxpdu_bytes UInt32, rxpdu_dup_pkts UInt32, rxpdu_dup_bytes UInt32, rxpdu_dd_pkts UInt32,
  rxpdu_dd_bytes UInt32, rxpdu_ow_pkts UInt32, rxpdu_ow_bytes UInt32, rxpdu_status_pkts UInt32,
  rxpdu_status_bytes UInt32, rxbuf_occ_bytes UInt32, rxbuf_occ_pkts UInt32,
  txsdu_pkts UInt32, txsdu_bytes UInt32, rxsdu_pkts UInt32, rxsdu_bytes UInt32, rxsdu_dd_pkts UInt32,
  rxsdu_dd_bytes UInt32,
  batch_id UInt64, rx_ms Int64
) ENGINE = MergeTree() ORDER BY (node_id, rnti, rbid, tstamp);

CREATE TABLE IF NOT EXISTS @DB@.nodes_local (
  node_id String, ran_function_id UInt16, short_name String, address String,
  first_seen_ms Int64, last_seen_ms Int64, connected UInt8, drops UInt64, version UInt64
) ENGINE = ReplacingMergeTree(version) ORDER BY node_id;

CREATE TABLE IF NOT EXISTS @DB@.samples AS @DB@.samples_local
  ENGINE = Distributed(@CLUSTER@, @DB@, samples_local, cityHash64(node_id));

CREATE TABLE IF NOT EXISTS @DB@.nodes AS @DB@.nodes_local
  ENGINE = Distributed(@CLUSTER@, @DB@, nodes_local, cityHash64(node_id));
